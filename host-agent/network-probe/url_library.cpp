// Boost.URL ships as sources to compile into one program; this is the one
// place the agent compiles them.
#include <boost/url/src.hpp>
