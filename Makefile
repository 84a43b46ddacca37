# The two commands of a new machine. Everything else is CMake presets (see README.md).
.PHONY: test demo

test:
	bash scripts/test.sh

demo:
	bash scripts/demo.sh
