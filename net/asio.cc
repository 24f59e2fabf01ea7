// Asio's non-template functions, compiled once for the whole program.
#include <boost/asio/impl/src.hpp>
