.PHONY: demo test bench soak follower-soak wheel clean

demo:
	bash scripts/demo.sh

test:
	bash scripts/test.sh

bench:
	bash scripts/bench.sh

soak:
	.venv/bin/python scripts/soak.py --trials 1000

follower-soak:
	.venv/bin/python scripts/follower_soak.py --rounds 1000 --kills 200

wheel:
	bash scripts/wheel.sh
	bash scripts/wheel_check.sh

clean:
	rm -rf build build-wheel
