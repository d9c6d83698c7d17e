// A first-in, first-out queue whose first few elements need no allocation: a cycle of a
// few targets queues one or two items where a large one queues thousands.
#ifndef ECHOROUND_SMALL_FIFO_H_
#define ECHOROUND_SMALL_FIFO_H_

#include <array>
#include <cstddef>
#include <deque>
#include <optional>
#include <utility>

namespace echoround::internal {

// Holds up to |InPlace| elements in place; the deque that takes more is made once they do
// not fit, and none is put in place again while it holds any, so that every element in
// place came before every one in the deque.
template <class T, std::size_t InPlace>
class SmallFifo {
 public:
  void Push(T v) {
    if ((!more_ || more_->empty()) && size_ < InPlace) {
      inPlace_[(first_ + size_++) % InPlace] = std::move(v);
      return;
    }
    if (!more_) more_.emplace();
    more_->push_back(std::move(v));
  }
  T Pop() {  // not empty
    if (size_ > 0) {
      T v = std::move(inPlace_[first_]);
      inPlace_[first_] = T();
      first_ = (first_ + 1) % InPlace;
      --size_;
      return v;
    }
    T v = std::move(more_->front());
    more_->pop_front();
    return v;
  }
  T& Back() {  // not empty
    if (more_ && !more_->empty()) return more_->back();
    return inPlace_[(first_ + size_ - 1) % InPlace];
  }
  bool Empty() const { return Size() == 0; }
  std::size_t Size() const { return size_ + (more_ ? more_->size() : 0); }

 private:
  std::array<T, InPlace> inPlace_{};
  std::size_t first_ = 0, size_ = 0;
  std::optional<std::deque<T>> more_;
};

}  // namespace echoround::internal

#endif  // ECHOROUND_SMALL_FIFO_H_
