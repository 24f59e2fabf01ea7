// Beast's non-template functions, compiled once for the whole program.
#include <boost/beast/src.hpp>
