# The commands of the README:
#   make demo   installs what is missing, builds, runs the demo
#   make test   installs what is missing, builds, runs every test
#   make bench  installs what is missing, builds the benchmarks in Release
#               in $(BENCH_BUILD), prints each hot path beside its baseline
#               (times, and callgrind's instruction counts for the refresh
#               rows) and writes the results to $(BENCH_BUILD)/bench.json;
#               then the SNMP agent's walk beside its static baselines
#               ($(BENCH_BUILD)/bench-snmp.json), the services' memory and
#               start at 1k, 10k and 100k points
#               ($(BENCH_BUILD)/bench-memory.json), the IEC 104 station's
#               GI, events, latency and memory ($(BENCH_BUILD)/bench-iec104.json),
#               then the OPC UA server
#               beside a static node-opcua server ($(BENCH_BUILD)/bench-opcua.json),
#               then the BACnet device beside a plain @bacnet-js/client one
#               ($(BENCH_BUILD)/bench-bacnet.json), then both Node services
#               at scale: memory, start and event-loop stalls at 100k
#               OPC UA points and 65k COV subscriptions
#               ($(BENCH_BUILD)/bench-node-scale.json)
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
BENCH_BUILD ?= build-bench
BENCH_ARGS ?=

.PHONY: all deps configure build test demo bench clean

all: build

deps:
	@scripts/install-deps

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

configure: $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

demo: build
	$(BUILD)/tools/north demo

bench:
	@scripts/install-deps bench
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DNORTH_BUILD_BENCH=ON \
	    -DNORTH_BUILD_TESTS=OFF -DNORTH_BUILD_TOOLS=OFF $(CMAKE_FLAGS)
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	/usr/bin/python3 bench/report.py --json $(BENCH_BUILD)/bench.json $(BENCH_ARGS) \
	    $$(ls $(BENCH_BUILD)/bench/north_bench $(BENCH_BUILD)/bench/north_bench_alone \
	        $(BENCH_BUILD)/bench/north_bench_modbus 2>/dev/null)
	/usr/bin/python3 bench/snmp_bench.py --build $(BENCH_BUILD) --count 10000 \
	    --json $(BENCH_BUILD)/bench-snmp.json
	/usr/bin/python3 bench/service_memory.py --build $(BENCH_BUILD) --json $(BENCH_BUILD)/bench-memory.json
	/usr/bin/python3 bench/iec104_bench.py --build $(BENCH_BUILD) --json $(BENCH_BUILD)/bench-iec104.json
	if [ -f $(BENCH_BUILD)/bindings/node/north.node ]; then \
	    node bench/opcua_bench.js --build $(BENCH_BUILD) --json $(BENCH_BUILD)/bench-opcua.json; fi
	if [ -f $(BENCH_BUILD)/bindings/node/north.node ]; then \
	    node bench/bacnet_bench.js --build $(BENCH_BUILD) --json $(BENCH_BUILD)/bench-bacnet.json; fi
	if [ -f $(BENCH_BUILD)/bindings/node/north.node ]; then \
	    node bench/node_scale.js --build $(BENCH_BUILD) --json $(BENCH_BUILD)/bench-node-scale.json; fi

clean:
	rm -rf $(BUILD)
