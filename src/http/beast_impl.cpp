// The single translation unit that compiles Beast's implementation
// (BOOST_BEAST_SEPARATE_COMPILATION is set for every user of Beast).
#include <boost/beast/src.hpp>
