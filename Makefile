.PHONY: demo test bench wheel clean

demo:
	bash scripts/demo.sh

test:
	bash scripts/test.sh

bench:
	bash scripts/bench.sh

wheel:
	bash scripts/wheel.sh
	bash scripts/wheel_check.sh

clean:
	rm -rf build build-wheel
