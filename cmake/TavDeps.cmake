# Third-party packages, all from Debian 12 (scripts/install-deps.sh).
find_package(Threads REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS system thread program_options date_time filesystem regex)
# Boost.Regex and Program_options from their static archives where there
# are some: a shared library is resident as a whole page range (the shared
# Boost.Regex also brings ICU, about 1.7 MB in the daemon, for Unicode
# matching nothing here uses); from an archive only what is called is
# linked.
foreach(part regex program_options)
  string(TOUPPER "${part}" upper)
  find_library(TAV_BOOST_${upper}_ARCHIVE libboost_${part}.a)
  if(TAV_BOOST_${upper}_ARCHIVE)
    set(TAV_BOOST_${upper} Boost::headers ${TAV_BOOST_${upper}_ARCHIVE})
  else()
    set(TAV_BOOST_${upper} Boost::${part})
  endif()
endforeach()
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
