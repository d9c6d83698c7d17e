// How the library calls its user's callbacks (OnRecv, OnRecvTarget, OnRecvInfo,
// OnDuplicate, OnIdle, OnSendError):
// what one throws is carried out of the cycle, which ends first, to Run()'s caller. Used
// by the send step, reply processing and the cycle driver, on Run()'s thread only.
#ifndef ECHOROUND_CALLBACK_H_
#define ECHOROUND_CALLBACK_H_

#include <exception>
#include <utility>

namespace echoround::internal {

// What a callback threw, carried out of the cycle to Run()'s caller.
struct CallbackException {
  std::exception_ptr thrown;
};

// Calls a callback of the user's; what it throws leaves as a CallbackException.
template <class F>
void callBack(F&& f) {
  try {
    std::forward<F>(f)();
  } catch (...) {
    throw CallbackException{std::current_exception()};
  }
}

}  // namespace echoround::internal

#endif  // ECHOROUND_CALLBACK_H_
