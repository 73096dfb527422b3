// The process-wide processing lock.
//
// One lock for the whole process, shared by every service set, old and new:
// the upload pipeline holds it around each upload's processing and each
// rebuild of the collated documents. That is what keeps concurrent uploads
// from sharing a batch id or losing registry entries, and two rebuilds from
// writing the collated documents at the same time. Hold it with
// take_processing_lock() for the whole operation; it is not recursive, so an
// operation that holds it must not take it again.
#pragma once

#include <mutex>

namespace pagelark {

[[nodiscard]] std::unique_lock<std::mutex> take_processing_lock();

}  // namespace pagelark
