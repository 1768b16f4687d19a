#pragma once
// The one result type of every library: a value or an error, expected failures travel as values.
// Each library names its own error type on top of it. value() of a result whose error type is
// the library's own throws through that type's throw_exception_from_error (found by argument
// lookup); for a plain std::string error there is none, so read such a result with * or ->
// after checking it.
//
// A default-constructed result holds a default-constructed value (where T has one), never an
// error: a result that stands for "nothing yet" is given its error explicitly.
#include <string>

#include <boost/system/result.hpp>

namespace kelvo::async {

template <class T, class E>
using Result = boost::system::result<T, E>;

// For failures whose whole report is a text for a person (a log line, a reply's message).
template <class T>
using TextResult = Result<T, std::string>;

// Where T can itself be built from a text (a string, an aggregate whose first member is one),
// neither side converts implicitly: name the side.
using boost::system::in_place_error;
using boost::system::in_place_value;

}  // namespace kelvo::async
