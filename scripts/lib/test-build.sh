# The test build's configuration (ASan + UBSan, -O1), shared by scripts/test and
# scripts/build-times --clean so that what is measured is what CI builds.
test_build_args=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g" -DVARNESTRA_SANITIZE=ON)
