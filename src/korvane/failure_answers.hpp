#pragma once
// How the tile routes answer when a database step fails: one mapping from the kind of failure to
// the line logged and the answer given, instead of a catch block per route.
#include <exception>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "host/failure_log.hpp"
#include "web/router.hpp"

namespace vekt::korvane {

struct FailureAnswer {
  int status = 500;
  std::string detail;
  // The error line logged; for every kind but a time-out ": {the error's own message}" follows.
  std::string log;
};

struct StepFailures {
  FailureAnswer timeout;      // the step's time limit expired
  FailureAnswer unavailable;  // the database could not run it (connection lost, no connection free, ...)
  FailureAnswer refused;      // the server refused the statement with an error of its own
  FailureAnswer other;        // anything else (no row where one was expected, ...)
};

// The answer to the failure `error` of a step: logs its line at error level and returns the error
// to throw. HTTP errors pass through unchanged. A failure of the database itself (it could not run
// the step, or not in time) goes through `database`: while it fails on every request only the
// first line is logged whole, then at most one a second with the count and the last line.
web::HttpError failure_answer(std::exception_ptr error, const StepFailures& failures, host::FailureLog& database);

// Runs `step`; a failure is answered as `failures` says (thrown as web::HttpError), the database's
// own logged through `database`.
template <class T>
boost::asio::awaitable<T> answer_failures(boost::asio::awaitable<T> step, const StepFailures& failures,
                                          host::FailureLog& database) {
  try {
    co_return co_await std::move(step);
  } catch (...) {
    throw failure_answer(std::current_exception(), failures, database);
  }
}

// A statement of the route whose failures `database` logs has been answered: after failures, the
// database works again (logged once).
void database_answered(host::FailureLog& database);

}  // namespace vekt::korvane
