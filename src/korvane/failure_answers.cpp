/*
 * Turns a failed step's exception into the HTTP error a tile route throws, logging it on the way.
 * HTTP errors pass through, resource exhaustion becomes the busy answer, and timeouts and an
 * unavailable database are logged through the shared FailureLog, which decides whether each line
 * is written.
 */
#include "korvane/failure_answers.hpp"

#include "base/with_timeout.hpp"
#include "korvane/service.hpp"
#include "pg/session.hpp"

namespace vekt::korvane {

namespace {

// Logs `line` at error level; through `database` when the database itself failed.
web::HttpError logged(const FailureAnswer& a, const std::string& line, host::FailureLog* database = nullptr) {
  // Without `database` the line is always written; with it, only when `failed` returns true.
  if (!database || database->failed(*logger(), line)) logger()->error("{}", line);
  return web::HttpError(a.status, a.detail);
}

std::string with_cause(const FailureAnswer& a, const char* what) { return a.log + ": " + what; }

}  // namespace

web::HttpError failure_answer(std::exception_ptr error, const StepFailures& failures, host::FailureLog& database) {
  try {
    std::rethrow_exception(error);
  } catch (const web::HttpError& e) {
    return e;
  } catch (const base::OutOfResources& e) {
    logger()->error("{}", with_cause(failures.other, e.what()));
    return web::busy_error();
  } catch (const base::TimeoutError&) {
    // A time-out has no message of its own, so only the fixed line is logged.
    return logged(failures.timeout, failures.timeout.log, &database);
  } catch (const pg::Error& e) {
    if (e.unavailable()) return logged(failures.unavailable, with_cause(failures.unavailable, e.what()), &database);
    // The server refused the statement, but the database itself works, so this bypasses the
    // FailureLog.
    return logged(failures.refused, with_cause(failures.refused, e.what()));
  } catch (const std::exception& e) {
    return logged(failures.other, with_cause(failures.other, e.what()));
  } catch (...) {
    return logged(failures.other, with_cause(failures.other, "unknown error"));
  }
}

void database_answered(host::FailureLog& database) { database.succeeded(*logger()); }

}  // namespace vekt::korvane
