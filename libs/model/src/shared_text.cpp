/*
 * Keeps text in one heap allocation: a Block header with a holder count and size, then the bytes.
 * Empty text keeps no block; drop frees the allocation when its last holder goes.
 */
#include "mivo/model/shared_text.hpp"

#include <cstring>
#include <limits>
#include <new>
#include <ostream>
#include <stdexcept>

namespace mivo {

SharedText::SharedText(std::string_view text) {
  if (text.empty()) return;
  // The size must fit the header's 32-bit field.
  if (text.size() > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("text too long to share");
  void* memory = ::operator new(sizeof(Block) + text.size());
  block_ = ::new (memory) Block{{1}, static_cast<std::uint32_t>(text.size())};
  std::memcpy(static_cast<char*>(memory) + sizeof(Block), text.data(), text.size());
}

void SharedText::drop() noexcept {
  if (block_ == nullptr) return;
  // fetch_sub returns the previous count, so 1 means this was the last holder.
  if (block_->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    block_->~Block();
    ::operator delete(block_);
  }
  block_ = nullptr;
}

std::ostream& operator<<(std::ostream& out, const SharedText& text) { return out << text.view(); }

}  // namespace mivo
