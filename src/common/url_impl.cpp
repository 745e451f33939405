// The single translation unit that compiles Boost.URL's implementation
// (headers only in Debian's libboost1.81-dev).
#include <boost/url/src.hpp>
