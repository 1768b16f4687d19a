// Asio's non-template code, compiled once rather than inline in every file that uses Asio.
#include <boost/asio/impl/src.hpp>
