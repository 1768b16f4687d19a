# Every third-party library comes from Debian's packages (scripts/install-deps.sh).
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS url)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(nlohmann_json 3 REQUIRED CONFIG)
find_package(spdlog REQUIRED CONFIG)
find_package(CLI11 REQUIRED CONFIG)
find_package(GTest REQUIRED CONFIG)
find_package(benchmark CONFIG)
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(PLIST REQUIRED IMPORTED_TARGET libplist-2.0)
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlidec libbrotlienc)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)

# Asio: coroutines, no deprecated names, one io_context per process. (Beast's string_view
# converts to and from std::string_view without a setting.) Asio's and Beast's non-template
# code is compiled once, in these libraries, instead of inline in every file that uses them:
# a file that links kelvo_asio (or kelvo_asio_ssl, kelvo_beast) is built that way.
set(KELVO_BOOST_IMPL ${CMAKE_CURRENT_LIST_DIR}/boost_impl)
add_library(kelvo_asio STATIC ${KELVO_BOOST_IMPL}/asio.cpp)
target_link_libraries(kelvo_asio PUBLIC Boost::headers Threads::Threads)
target_compile_definitions(kelvo_asio PUBLIC
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_HAS_CO_AWAIT
  BOOST_ASIO_SEPARATE_COMPILATION)
add_library(kelvo_asio_ssl STATIC ${KELVO_BOOST_IMPL}/asio_ssl.cpp)
target_link_libraries(kelvo_asio_ssl PUBLIC kelvo_asio OpenSSL::SSL OpenSSL::Crypto)
add_library(kelvo_beast STATIC ${KELVO_BOOST_IMPL}/beast.cpp)
target_link_libraries(kelvo_beast PUBLIC kelvo_asio)
target_compile_definitions(kelvo_beast PUBLIC BOOST_BEAST_SEPARATE_COMPILATION)

find_program(KELVO_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT KELVO_PYTHON)
  find_program(KELVO_PYTHON NAMES python3 REQUIRED)
endif()
