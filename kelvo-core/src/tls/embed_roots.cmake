# cmake -DIN=<PEM bundle> -DOUT=<.cpp> -P embed_roots.cmake
# Writes the certificates of the bundle (PEM blocks only, anything between them dropped) as
# one string constant.
file(READ "${IN}" bundle)
string(REPLACE "\r" "" bundle "${bundle}")
string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----[^-]+-----END CERTIFICATE-----" certs "${bundle}")
list(LENGTH certs count)
if(count EQUAL 0)
  message(FATAL_ERROR "no certificates in ${IN}")
endif()
list(JOIN certs "\n" pem)
file(WRITE "${OUT}.tmp"
"// Generated at build time from ${IN}; do not edit.
#include <cstddef>
#include <string_view>

namespace kelvo::tls::detail {
extern const std::string_view kBuiltinRootsPem;
extern const std::size_t kBuiltinRootsCount;
const std::string_view kBuiltinRootsPem = R\"kelvo_roots(${pem}
)kelvo_roots\";
const std::size_t kBuiltinRootsCount = ${count};
}  // namespace kelvo::tls::detail
")
file(RENAME "${OUT}.tmp" "${OUT}")
