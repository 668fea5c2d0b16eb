.PHONY: demo test bench soak wheel clean

demo:
	bash scripts/demo.sh

test:
	bash scripts/test.sh

bench:
	bash scripts/bench.sh

soak:
	.venv/bin/python scripts/soak.py --trials 1000

wheel:
	bash scripts/wheel.sh
	bash scripts/wheel_check.sh

clean:
	rm -rf build build-wheel
