// The exporter's lock and condition variable: the library's thin wrapper of std::mutex
// with clang's thread-safety annotations (header-only), so that -Wthread-safety checks
// which members each lock guards. Not re-entrant. No lookup, socket call, join or wait
// (but a CondVar's) with a Mutex held.
#ifndef ECHOROUND_EXPORTER_BASE_MUTEX_H_
#define ECHOROUND_EXPORTER_BASE_MUTEX_H_

#include "echoround/platform/mutex.h"
#include "echoround/platform/thread_annotations.h"

namespace echoround::exporter {

using platform::CondVar;
using platform::Mutex;
using platform::MutexLock;

}  // namespace echoround::exporter

#endif  // ECHOROUND_EXPORTER_BASE_MUTEX_H_
