// Asio's TLS support, compiled once for the programs that speak TLS.
#include <boost/asio/ssl/impl/src.hpp>
