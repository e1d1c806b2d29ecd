# Third-party packages, all from Debian 12 (scripts/install-deps.sh).
find_package(Threads REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS system thread program_options date_time filesystem regex)
# Boost.Regex from its static archive where there is one: the shared library
# brings ICU (about 1.7 MB resident in the daemon) for Unicode matching that
# nothing here uses, while the archive's ICU part stays out of the link.
find_library(TAV_BOOST_REGEX_ARCHIVE libboost_regex.a)
if(TAV_BOOST_REGEX_ARCHIVE)
  set(TAV_BOOST_REGEX Boost::headers ${TAV_BOOST_REGEX_ARCHIVE})
else()
  set(TAV_BOOST_REGEX Boost::regex)
endif()
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(SQLiteCpp REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(JSONCPP REQUIRED IMPORTED_TARGET jsoncpp)
pkg_check_modules(THRIFT REQUIRED IMPORTED_TARGET thrift)
pkg_check_modules(MEMCACHED REQUIRED IMPORTED_TARGET libmemcached)
pkg_check_modules(MODBUS REQUIRED IMPORTED_TARGET libmodbus)
find_program(THRIFT_COMPILER thrift REQUIRED)

find_path(LOKI_INCLUDE_DIR loki/Singleton.h REQUIRED)
find_library(LOKI_LIBRARY loki REQUIRED)
add_library(tav_loki INTERFACE)
target_include_directories(tav_loki INTERFACE ${LOKI_INCLUDE_DIR})
target_link_libraries(tav_loki INTERFACE ${LOKI_LIBRARY})

if(TAV_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(TAV_BUILD_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()
