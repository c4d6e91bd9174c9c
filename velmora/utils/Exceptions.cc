/*
 * Sorts the exception in flight by rethrowing it, tagging refusals and row failures with the row.
 */
#include <velmora/utils/Exceptions.h>

namespace velmora::exceptions {

std::exception_ptr currentAsRowRefusal(size_t row) {
  try {
    // Ends in std::terminate when no exception is being handled.
    throw;
  } catch (const std::invalid_argument& e) {
    return std::make_exception_ptr(RowRefusal(e.what(), row));
  } catch (const RowFailure& e) {
    return std::make_exception_ptr(RowFailure(e.what(), row));
  } catch (...) {
    return std::current_exception();
  }
}

}  // namespace velmora::exceptions
