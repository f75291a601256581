/*
 * Runs a table of exception pointers through is_cancellation and exception_text, from a null
 * pointer to a thrown int, and compares both answers with what each row expects.
 */
#include "base/runtime/exceptions.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/system/system_error.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vesk::runtime {
namespace {

// What an asio wait ends with when it is cancelled, built without running one.
std::exception_ptr aborted() {
  return std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted));
}

TEST(Exceptions, TellCancellationFromFailureAndGiveTheText) {
  struct Case {
    std::string name;
    std::exception_ptr error;
    bool cancellation;
    std::optional<std::string> text;
  };
  const std::exception_ptr refused =
      std::make_exception_ptr(boost::system::system_error(boost::asio::error::connection_refused));
  // Expected texts come from building the same exceptions, because their wording belongs to Boost.
  // multiple_exceptions carries the first exception of a group, and that one decides: the same
  // wrapper counts as a cancellation around an aborted wait but not around a refused connection.
  const std::vector<Case> cases = {
      {"none", nullptr, false, std::nullopt},
      {"aborted wait", aborted(), true, boost::system::system_error(boost::asio::error::operation_aborted).what()},
      {"other system error", refused, false,
       boost::system::system_error(boost::asio::error::connection_refused).what()},
      {"round of aborted waits", std::make_exception_ptr(boost::asio::multiple_exceptions(aborted())), true,
       boost::asio::multiple_exceptions(aborted()).what()},
      {"round led by a failure", std::make_exception_ptr(boost::asio::multiple_exceptions(refused)), false,
       boost::asio::multiple_exceptions(refused).what()},
      {"std exception", std::make_exception_ptr(std::runtime_error("disk gone")), false, "disk gone"},
      {"anything else", std::make_exception_ptr(42), false, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_cancellation(c.error), c.cancellation) << c.name;
    // Null and a thrown int must give no text at all, which differs from an empty string.
    EXPECT_EQ(exception_text(c.error), c.text) << c.name;
  }
}

}  // namespace
}  // namespace vesk::runtime
