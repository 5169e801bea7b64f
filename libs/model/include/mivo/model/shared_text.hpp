#pragma once
// Text that its copies share: one block holds the bytes and the count of its holders, so a copy
// is a count increment and eight bytes, not a second string. Used where many records hold the
// same text (every symbol of a file holds the file's path). Never changed once made; copies may
// be used and dropped from several threads at once.

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

namespace mivo {

class SharedText {
 public:
  SharedText() noexcept = default;
  // Not explicit: assigned and compared like a string.
  SharedText(std::string_view text);
  SharedText(const std::string& text) : SharedText(std::string_view(text)) {}
  SharedText(const char* text) : SharedText(std::string_view(text)) {}
  SharedText(const SharedText& other) noexcept : block_(other.block_) { hold(); }
  SharedText(SharedText&& other) noexcept : block_(other.block_) { other.block_ = nullptr; }
  SharedText& operator=(const SharedText& other) noexcept {
    if (block_ != other.block_) {
      SharedText(other).swap(*this);
    }
    return *this;
  }
  SharedText& operator=(SharedText&& other) noexcept {
    SharedText(std::move(other)).swap(*this);
    return *this;
  }
  ~SharedText() { drop(); }

  void swap(SharedText& other) noexcept { std::swap(block_, other.block_); }

  std::string_view view() const noexcept {
    return block_ == nullptr ? std::string_view() : std::string_view(bytes(), block_->size);
  }
  std::string str() const { return std::string(view()); }
  std::size_t size() const noexcept { return block_ == nullptr ? 0 : block_->size; }
  bool empty() const noexcept { return size() == 0; }
  // Whether both hold the very same block (then they are equal without a look at the bytes).
  bool shares(const SharedText& other) const noexcept { return block_ == other.block_; }

  int compare(const SharedText& other) const noexcept { return shares(other) ? 0 : view().compare(other.view()); }
  int compare(std::string_view other) const noexcept { return view().compare(other); }

  friend bool operator==(const SharedText& a, const SharedText& b) noexcept {
    return a.shares(b) || a.view() == b.view();
  }
  friend bool operator==(const SharedText& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const SharedText& a, const std::string& b) noexcept { return a.view() == b; }
  friend bool operator==(const SharedText& a, const char* b) noexcept { return a.view() == b; }
  friend std::strong_ordering operator<=>(const SharedText& a, const SharedText& b) noexcept {
    return a.compare(b) <=> 0;
  }

 private:
  struct Block {
    std::atomic<std::uint32_t> holders;
    std::uint32_t size;
  };
  const char* bytes() const noexcept { return reinterpret_cast<const char*>(block_ + 1); }
  void hold() const noexcept {
    if (block_ != nullptr) block_->holders.fetch_add(1, std::memory_order_relaxed);
  }
  void drop() noexcept;

  Block* block_ = nullptr;
};

std::ostream& operator<<(std::ostream& out, const SharedText& text);

}  // namespace mivo
