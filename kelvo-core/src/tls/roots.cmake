# The built-in root set of upstream verification: the Mozilla-derived bundle of Debian's
# ca-certificates package, copied into the binary at build time. The running service never
# reads the operating system's store.
# Debian's ca-certificates first; on macOS the Mozilla-derived bundle of Homebrew's
# ca-certificates or the system's /etc/ssl/cert.pem serve the same purpose.
set(_kelvo_bundle_default "/etc/ssl/certs/ca-certificates.crt")
foreach(_candidate /etc/ssl/certs/ca-certificates.crt /opt/homebrew/etc/ca-certificates/cert.pem
        /usr/local/etc/ca-certificates/cert.pem /etc/ssl/cert.pem)
  if(EXISTS "${_candidate}")
    set(_kelvo_bundle_default "${_candidate}")
    break()
  endif()
endforeach()
set(KELVO_ROOT_BUNDLE "${_kelvo_bundle_default}" CACHE FILEPATH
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
