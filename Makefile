# Two entry points: `make run` and `make test` do all set-up themselves (see README).
BUILD_DIR  ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS       ?= $(shell nproc)

export BUILD_DIR BUILD_TYPE JOBS

.PHONY: all deps build run test asan tsan fuzz fault fault-cluster bench clean cluster-deps cluster cluster-stop

all: build

deps:
	@scripts/install-deps.sh

build: deps
	@scripts/build.sh

run: build
	@scripts/run.sh

test: build
	@scripts/test.sh

# Three instances behind HAProxy on a Galera cluster and Redis with Sentinels, all on loopback.
cluster-deps:
	@scripts/install-deps.sh cluster

cluster: cluster-deps build
	@scripts/cluster.sh start

cluster-stop:
	@scripts/cluster.sh stop

# The same tests under AddressSanitizer and UndefinedBehaviorSanitizer (WEB_TESTS=0: C++ suites only),
# each test binary in one process. Left out: tests that spend their time waiting out connection
# deadlines of nodes that are down or stopped (a minute and a half under ASan); the same code paths
# run under it in the node-list tests.
ASAN_SKIP = GaleraCheckTest.*:GaleraNodesTest.*:CheckTest.AdminDatabaseDownForGoodEndsWithExitThree:CheckTest.DashboardDatabaseDownForGoodEndsWithExitSeven

asan: deps
	@BUILD_DIR=build-asan BUILD_TYPE=Asan scripts/build.sh
	@BUILD_DIR=build-asan UBSAN_OPTIONS=print_stacktrace=1 GTEST_EXCLUDE="$(ASAN_SKIP)" scripts/test.sh

# The concurrency-heavy suites under ThreadSanitizer, built alone in build-tsan.
tsan: deps
	@scripts/tsan.sh

# Each libFuzzer target for FUZZ_SECONDS (default 60), built with clang in build-fuzz.
fuzz: deps
	@scripts/fuzz.sh

# Fault checks on the real server with its own MariaDB and Redis: kill -9, outages, a MariaDB that
# stops answering, SIGTERM, two instances.
fault: build
	@scripts/fault.sh

# Fault checks on a loopback cluster of their own (scratch directory, free ports): Galera nodes
# killed and stopped, a Redis failover, an instance killed, jobs and dashboards on three instances.
# CHECKS="galera-kill9 jobs" runs a subset.
fault-cluster: cluster-deps build
	@scripts/fault-cluster.sh $(CHECKS)

clean:
	rm -rf $(BUILD_DIR) build-asan build-tsan build-fuzz
