#include "shared/atomic_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tolvo {

std::string begin_replacement(const std::string& path, TemporaryFile* file) {
  const FollowedLinks followed = follow_links(path, {.end_may_be_missing = true, .named = path});
  if (!followed.error.empty()) return followed.error;
  const std::string& target = followed.target;
  struct stat old_file {};
  bool has_old_file = stat(target.c_str(), &old_file) == 0;
  if (!has_old_file) {
    // Only a file that is surely not there is created anew: any other error
    // would lose the old file's mode and owner.
    if (errno != ENOENT) return errno_failure("cannot stat", target);
    std::string error = make_directories(directory_of(target));
    if (!error.empty()) return error;
  }
  TemporaryFile::Options options;
  options.infix = kTemporaryInfix;
  options.mode = has_old_file ? old_file.st_mode & 07777 : 0644;
  options.owner = has_old_file ? &old_file : nullptr;
  options.reclaim_leftovers = true;
  return file->create(target, options);
}

std::string beside_path(const std::string& path) { return path + ".new-run"; }

namespace {

// Copies under fresh names, "<file>.new-XXXXXX", as saves once made them,
// are older than the one at beside_path and would otherwise stay for ever.
constexpr std::string_view kOldCopyInfix = ".new-";

void remove_old_copies(const std::string& directory, const std::string& prefix) {
  for_each_mkstemp_file(directory, prefix,
                        [](const std::string& old_copy) { unlink(old_copy.c_str()); });
}

// Puts the temporary file at beside_path, over an earlier copy, which a
// rename replaces whole: kept_changed with that path, or what failed. The
// copy gets the owner, group and mode of the file that its content was read
// from, since it holds what that file held, or, when none was read, those of
// a new file in the directory.
Replaced put_copy(TemporaryFile& file, const FileIdentity* read) {
  const std::string beside = beside_path(file.path());
  const std::string error = read != nullptr && read->state == FileIdentity::State::present
                                ? file.set_owner(read->owner, read->group, read->mode)
                                : file.set_new_owner(0644);
  // The copy beside is the run's only record: worth the directory's sync,
  // though a failed one leaves it there all the same.
  const Replaced placed =
      error.empty() ? file.commit_as(beside, "cannot put the run's settings in") : Replaced{};
  if (placed.status == ReplaceStatus::not_replaced) {
    file.discard();
    return {ReplaceStatus::not_replaced, error.empty() ? placed.message : error, ""};
  }
  remove_old_copies(
      directory_of(file.path()),
      file.path().substr(file.path().find_last_of('/') + 1) + std::string(kOldCopyInfix));
  return {ReplaceStatus::kept_changed, "", beside};
}

}  // namespace

Replaced finish_replacement(TemporaryFile& file, const FileIdentity* expected, bool write_copy) {
  if (expected != nullptr) {
    // Synced before the look, so that the look comes after everything slow
    // and the window in which an edit can still be overwritten is as short as
    // it can be made.
    const std::string error = file.sync();
    if (!error.empty()) {
      file.discard();
      return {ReplaceStatus::not_replaced, error, ""};
    }
    // Read no further than the old content: a file that grew is changed.
    if (!same_file(identify_file(file.path(), expected->content.size()), *expected)) {
      if (write_copy) return put_copy(file, expected);
      file.discard();
      return {ReplaceStatus::kept_changed_no_copy, "", ""};
    }
  }
  Replaced result = file.commit();
  file.discard();
  return result;
}

std::string begin_beside(const std::string& path, TemporaryFile* file) {
  TemporaryFile::Options options;
  options.infix = kTemporaryInfix;
  options.reclaim_leftovers = true;
  return file->create(path, options);
}

Replaced finish_beside(TemporaryFile& file, const FileIdentity* read) {
  return put_copy(file, read);
}

Replaced replace_file(const std::string& path, std::string_view content) {
  TemporaryFile file;
  std::string error = begin_replacement(path, &file);
  if (error.empty()) error = write_all(file.fd(), content);
  if (!error.empty()) return {ReplaceStatus::not_replaced, error, ""};
  return finish_replacement(file, nullptr);
}

}  // namespace tolvo
