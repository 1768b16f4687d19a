# The built-in root set of upstream verification: the Mozilla-derived bundle of Debian's
# ca-certificates package, copied into the binary at build time. The running service never
# reads the operating system's store.
set(KELVO_ROOT_BUNDLE "/etc/ssl/certs/ca-certificates.crt" CACHE FILEPATH
  "PEM bundle of public TLS server roots compiled into kelvo-core")
if(NOT EXISTS "${KELVO_ROOT_BUNDLE}")
  message(FATAL_ERROR "TLS root bundle ${KELVO_ROOT_BUNDLE} not found: install ca-certificates "
    "(scripts/install-deps.sh) or set KELVO_ROOT_BUNDLE")
endif()
set(KELVO_ROOTS_CPP ${CMAKE_CURRENT_BINARY_DIR}/generated/builtin_roots_data.cpp)
add_custom_command(OUTPUT ${KELVO_ROOTS_CPP}
  COMMAND ${CMAKE_COMMAND} -DIN=${KELVO_ROOT_BUNDLE} -DOUT=${KELVO_ROOTS_CPP}
          -P ${CMAKE_CURRENT_LIST_DIR}/embed_roots.cmake
  DEPENDS ${KELVO_ROOT_BUNDLE} ${CMAKE_CURRENT_LIST_DIR}/embed_roots.cmake
  COMMENT "Embedding the built-in TLS root set"
  VERBATIM)
target_sources(kc_tls PRIVATE ${KELVO_ROOTS_CPP})
