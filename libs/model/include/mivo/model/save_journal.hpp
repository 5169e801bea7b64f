#pragma once
// The journal of saves written in place. A save that writes over a workspace file keeps what it
// needs to undo a write cut short, and the next open of the workspace settles what an ended
// process left. The journal is the user's own, in the configuration directory (see
// app_config_dir in store.hpp); nothing in the workspace folder is read for it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mivo/model/beneath.hpp"
#include "mivo/model/fsutil.hpp"
#include "mivo/model/records.hpp"

namespace mivo {

// The journal's folder in the configuration directory; a folder of this name in a workspace's
// `.mivo` (as an earlier Mivo kept it) is never acted on.
inline constexpr const char* kSaveJournalDir = "recovery";

// The journal of the saves of one workspace, kept in the user's configuration directory
// (config/recovery/<key>, the key made from the workspace root's resolved path and the root
// folder's device and inode), never in the workspace folder.
//
// While a workspace file is written in place, the journal keeps a copy of its old content and
// of the new one, with an entry naming the file by its path (links resolved), its device and
// inode and its birth: a save cut short (the process killed) is undone by
// recover_interrupted_saves at the next open. All three are removed once the new content is
// synced, with the entries of earlier saves of the same file that failed and could not be
// undone at once. A save that fails while the process lives puts the old content back at once.
// It also keeps a record of each temporary file a save by rename creates beside the file, for
// as long as that file exists. `relative_path` is the file's path relative to the root, used
// when the file's resolved path cannot be had. `new_content` must outlive the object.
class SaveRecovery : public InPlaceBackup {
 public:
  SaveRecovery(std::string root, std::string relative_path, std::string_view new_content);
  ~SaveRecovery() override;
  SaveRecovery(const SaveRecovery&) = delete;
  SaveRecovery& operator=(const SaveRecovery&) = delete;

  void keep(int fd) override;
  void release() override;
  void failed(int fd) override;
  void temp_created(int fd) override;
  void temp_gone() override;

 private:
  void open_journal_once();
  void retire_earlier_saves();

  std::string root_;
  std::string relative_path_;
  std::string_view new_content_;
  std::optional<RootDir> root_dir_;
  UniqueFd dir_;  // the journal, once opened
  std::string root_text_;
  std::uint64_t root_device_ = 0;
  std::uint64_t root_inode_ = 0;
  UniqueFd backup_;  // the copy of the old content, locked while the save runs
  std::string id_;
  InPlaceSave entry_;  // as written to the journal
  UniqueFd temp_record_;  // the record of the temporary file, locked while it exists
  std::string temp_id_;
};

// Settles what the workspace's journal holds from saves that did not finish (in this process
// or another that ended), newest first. An in-place save cut short is undone only on the very
// file it wrote (same device, inode and birth time, reached beneath the root without following
// a link) and only while that file still holds the interrupted write (the start of the new
// content, up to a page boundary) or what an earlier put-back, itself cut short, left of it.
// What a put-back writes over is kept in the journal beside the copy of the new content. A file
// changed since, or one that cannot be told from a file made later, is left as it is and the
// copies kept in the journal, all reported on standard error. A temporary file a save left is
// removed when it is still that very file (same birth too) and no one holds it locked. Entries
// of saves still under way are left alone. Nothing in the workspace folder is read for this.
// Errors are ignored: an entry that cannot be handled stays for the next open.
void recover_interrupted_saves(const std::string& root);

}  // namespace mivo
