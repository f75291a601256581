#pragma once
// The one way to a root a setting or a peer names: a file command's root,
// an inspection folder, a workspace, a drive's watch root, a printer's
// folder. The configured text is a name, and whoever may change a step of
// it (move a folder of their own aside and put a link in its place) chooses
// where it leads and so whose files the agent writes, reads or uploads.
//
// The root is walked once by the trusted walk (from "/", one name at a
// time, as the system resolves it: a ".." after a link climbs from where
// the link led), held open, refused where a step is not root's or the
// way's user's, refused where it is, holds or lies in one of the agent's
// own places (the installed list, judged on the held descriptor), and then
// worked below as its owner: the kernel refuses whatever that user could
// not do. Callers get the held root only, never a name to look up again.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error/result.h"
#include "platform/fd/unique_fd.h"
#include "platform/fs/fs.h"
#include "platform/fs/unnamed_file.h"
#include "platform/identity/identity.h"

namespace vesk::platform::fs {

enum class HeldRootErrc {
  Refused = 0,  // "{what} {root} refused: {why}", `why` the walk's text or the owner rule's; its cause is
                // `why` alone, coded platform::fs::TrustedWalkErrc (Untrusted: a step someone else could change)
  Missing,      // the root is missing: "{what} {root} refused: folder {folder} cannot be examined: <ENOENT text>"
  MissingAbove, // a folder above a root to be made is missing: "{what} {root}: {folder} is missing"
  Make,         // "mkdir {folder}: {system text}" (the system text as detail, std::string; the folder as the
                // cause's text)
  MadeMeanwhile,  // the agent's own folder stood under its name when the agent made it (agents_own):
                  // "folder {folder} was made by someone else meanwhile" (the folder as the cause's text)
  Owner,        // the root's owner cannot be read: the system's text
};
constexpr std::string_view error_domain(HeldRootErrc) { return "platform::fs::held_root"; }

// What a missing root means to the caller.
enum class AbsentRoot {
  Refuse,    // Missing
  Report,    // held as nothing: `folder` empty, `parent` the deepest folder that exists, `missing` the names
  MakeLast,  // its last name made in the folder held above it (a missing folder above: MissingAbove)
  MakeAll,   // the missing names made one below the other from the deepest folder that exists
};

struct HoldRootOptions {
  // How the root is named in a refusal ("root", "watch root", ...).
  std::string what = "root";
  AbsentRoot absent = AbsentRoot::Refuse;
  // Hold the folder the root lies in rather than the root: it may be a
  // shared sticky folder, and the root's name in it is judged as a folder
  // still to be made there. `folder` stays empty; `parent` is held.
  bool folder_above = false;
  // A place the agent keeps files in for itself (a folder of its start, the
  // printer's folder of an agent that is not root), not one it works in for
  // someone: the way must be root's or the agent's own user's alone
  // (`owners_text` names them in a refusal), and whatever is missing is made
  // by the agent itself, each folder checked to be its own once made (a
  // name someone else took first is MadeMeanwhile).
  bool agents_own = false;
  // The root is one of the agent's own places (the start holding them), so
  // it is not judged against them.
  bool own_place = false;
  std::string owners_text = "root or the agent's user";
  // The root itself may be a shared sticky folder (the folder the state
  // folder is made in, which the start closes itself).
  bool root_may_be_shared = false;
  // The mode of each folder made (before the mask of the thread making it).
  mode_t made_mode = 0755;
  // The root may hold places of the agent's own (a workspace that is a
  // home): refused only where it is an own place or lies in a folder place
  // (a root still to be made: where the names to be made lead). Every walk
  // below it passes the places by (walk.h); whatever else is opened, made
  // or written below it goes through a PlacesRoot built on it, which judges
  // each landing.
  bool may_hold_own_places = false;
  // `folder` and `parent` handed back readable (O_RDONLY | O_DIRECTORY), to
  // be listed, read below and flushed, rather than O_PATH. A folder that
  // cannot be opened so is Refused "folder {folder}: {system text}".
  bool readable = false;
};

struct HeldRoot {
  fd::UniqueFd folder;  // the root (O_PATH); empty: missing (Report) or folder_above
  fd::UniqueFd parent;  // the folder it lies in (O_PATH); with `missing`, the deepest folder that exists
  std::filesystem::path path;         // the root as resolved, no link left in it, missing names appended
  std::vector<std::string> missing;   // Report: the names below `parent` that do not exist, nearest first
  uid_t user = 0;                     // whom the way belongs to: 0 when root owns every step
  identity::FileIdentity owner;       // who owns the root (held root only): whom work below it is done as

  // The deepest folder of the root's way that exists, and its path: the root
  // itself, or with `missing`, the folder they are missing in.
  int deepest() const { return folder ? folder.get() : parent.get(); }
  std::filesystem::path deepest_path() const {
    std::filesystem::path out = path;
    for (std::size_t i = 0; i < missing.size(); ++i) out = out.parent_path();
    return out;
  }
};

// Walks to `root` (absolute) and holds it, as above. Refused: Refused with
// the walk's text (a step another user owns or may write, a link root, or
// the way's user, does not own, a first folder of a user lying in a folder
// others may write, a root itself writable by group or others, sticky or
// not, a root, or a folder a missing root is made in, owned by another user
// than the one the way belongs to, unless agents_own), or a root, or the
// folder a missing one would be made in, on the kernel's own file systems
// ("folder {folder} is on the kernel's {name} file system, which holds no
// files", coded Unusable: processes, control groups, tracing, configuration,
// platform/fs/file_systems.h), or, unless own_place, on any but a disk or
// memory file system of the list's (FileSystemKind::LocalFiles: "folder
// {folder} is on the {name} file system, where the agent's own places
// cannot be told by their identity", or "on a file system of a kind the
// agent does not know, ...", coded Unusable); platform::fs::OwnPlacesErrc
// ProtectedOverlap "protected-overlap: {root} vs {place}" where the root is,
// holds or lies in an own place (a root still to be made: where it would be
// made); the AbsentRoot errors above. Each folder made is made as the owner
// of the folder it is made in (agents_own: by the agent itself), and the
// whole way is walked and judged again after.
Result<HeldRoot> hold_root(const std::filesystem::path& root, const HoldRootOptions& options = {});

// A root that may hold places of the agent's own (an inspection folder the
// administrator allowed, "/" itself, a workspace that is a home): held as
// hold_root holds a root, refused only where it is an own place or lies in
// a folder place. Its descriptor is never handed out: the only ways to it
// and below it are its own methods (open_root, open_below, make_below,
// read_below, look_below, replace_below, remove_below, publish_below), each
// of which reaches the
// folder it acts in as the root's owner, judges what it lands on, for
// reading as for writing, against the installed places, and then acts in
// that very folder, so no caller has a road around the judgement and no
// swap between the judgement and the act moves it.
class PlacesRoot {
 public:
  // No root: every method fails (an empty descriptor). A place for one of
  // the holders' to be moved into, named as such: a default-made one would
  // read as a root.
  static PlacesRoot none() { return PlacesRoot(); }

  const std::filesystem::path& path() const { return held_.path; }
  uid_t user() const { return held_.user; }
  const identity::FileIdentity& owner() const { return held_.owner; }

  // Opens `rest` (one name each) below the root with `flags` (O_CREAT
  // refused), as open_beneath does with mounts refused: no link followed,
  // no "..", no mount crossed. The way is walked as the root's owner (the
  // kernel refuses what that user could not reach), and what it lands on is
  // judged, with the agent's own rights, before it is opened for anything
  // but its identity: a folder that is a folder place or lies in one, a file
  // that is a file place or lies in a folder place, is refused
  // ProtectedOverlap "protected-overlap: {folder} vs {place}" ({folder} the
  // folder it lands in, or the folder itself); so is a mount met on the way
  // that shows a place, and a missing entry at the name of a place still to
  // be made; otherwise the open's error (open_beneath's: BeneathErrc, the
  // errno as detail). No names: EINVAL (the root itself is open_root's).
  // Opened as the owner. Call it as the agent, not as the owner.
  Result<fd::UniqueFd> open_below(std::span<const std::string> rest, int flags) const;

  // The root itself opened with `flags` (O_CREAT refused), as the root's
  // owner, after the root is judged as open_below judges a folder it lands
  // on (ProtectedOverlap where it is or lies in a folder place). Call it as
  // the agent, not as the owner.
  Result<fd::UniqueFd> open_root(int flags) const;

  // A descriptor open_below handed out (O_PATH, judged) opened again with
  // `flags` as the root's owner: exactly what was judged, whatever stands
  // under its name since.
  Result<fd::UniqueFd> reopen(int judged, int flags) const;

  // The folder `rest` below the root (O_PATH), its missing folders made
  // first one below the other with mode 0777 (before the mask 022), as the
  // root's owner: what would be made is judged before anything is made
  // (check_made_below), the folder reached as open_below judges a folder.
  Result<fd::UniqueFd> make_below(std::span<const std::string> rest) const;

  // Whether `rest` (one name each) may be read, made or written below the
  // root, judged as open_below and make_below judge it, opening and making
  // nothing: for a writer that makes what is missing its own way (a base's
  // files, put in place only where nothing stands). Refused as open_below
  // refuses (ProtectedOverlap, BeneathErrc); names still missing are judged
  // as make_below judges folders still to be made.
  Result<void> judge_below(std::span<const std::string> rest) const;

  // The file `rest` read whole (at most `max_bytes`, as read_file_at reads
  // it: no link followed, never waiting on a named pipe), as the root's
  // owner. The folder it lies in is reached and judged as open_below judges
  // it, and the file opened is judged by its identity before a byte is
  // read: refused as open_below refuses; otherwise read_file_at's errors
  // (FsErrc: NotFound also where a folder on the way is missing).
  Result<std::string> read_below(std::span<const std::string> rest, std::uint64_t max_bytes) const;

  // What stands at `rest`, as lstat shows it (a link as itself), looked at
  // as the root's owner in the folder reached and judged as open_below
  // judges it. Refused as open_below refuses; otherwise the system's error
  // (BeneathErrc, the errno as detail: ENOENT where it or a folder on the
  // way is missing, ELOOP or ENOTDIR where a link or a file stands on the
  // way).
  Result<struct stat> look_below(std::span<const std::string> rest) const;

  // Replaces the file `rest` whole, as replace_in_folder does (a temporary
  // of `options`' making beside it, filled, flushed, renamed over the name),
  // as the root's owner, in the very folder that was reached and judged: a
  // folder on the way swapped meanwhile (renamed, a link put in its place)
  // changes nothing. The name, and a fixed temporary's, are judged as
  // open_below judges what it lands on, before anything is made. Refused as
  // open_below refuses (a folder on the way missing: its ENOENT); a step of
  // the replace that failed is the value.
  Result<std::optional<ReplaceFailure>> replace_below(std::span<const std::string> rest, const ReplaceFill& fill,
                                                      ReaderBound reader, const ReplaceOptions& options) const;
  Result<std::optional<ReplaceFailure>> replace_below(std::span<const std::string> rest, std::string_view bytes,
                                                      ReaderBound reader, const ReplaceOptions& options) const;

  // Removes the entry `rest` (a file or a link, as itself; never a folder)
  // as the root's owner in the folder reached and judged, the name judged
  // as open_below judges it. Whether something was removed (false: it, or a
  // folder on the way, is missing). Refused as open_below refuses; the
  // system's error otherwise (BeneathErrc, the errno as detail).
  Result<bool> remove_below(std::span<const std::string> rest) const;

  // A file with no name yet, made in the root itself as its owner
  // (UnnamedFile::create), to be named by publish_below. It holds the
  // root's descriptor by number: this root outlives it.
  Result<UnnamedFile> unnamed_file(const UnnamedFileOptions& options) const;

  // Names `file` (one unnamed_file made) `rest`, as the root's owner: the
  // folders on the way made where missing as make_below makes them, the
  // last one opened to be read, the name judged as open_below judges it,
  // and the link made in that very folder. A link never replaces: false
  // where the name is taken (the file is discarded). Refused as make_below
  // refuses; a folder of the way that cannot be made or opened is its
  // system error (BeneathErrc: ELOOP or ENOTDIR for a link or a file
  // standing on the way); the link's failure is UnnamedFileErrc.
  Result<bool> publish_below(UnnamedFile& file, std::span<const std::string> rest) const;

  // Renames the entry `rest` (a file, a link as itself, or a folder) to
  // `to` in the very folder it lies in, never replacing what stands at `to`
  // (a plain rename would replace an empty folder: EEXIST then), as the
  // root's owner. What stands at `rest` is judged as open_below judges what
  // it lands on, and `to` as a name still free there (a place still to be
  // made refused); a folder, as remove_tree_below judges it, must also hold
  // no own place (ProtectedOverlap, nothing moved), judged again after the
  // rename and put back where one came into it meanwhile. Whatever another
  // stood under `rest` by the time of the rename (an own place swapped in)
  // is renamed back and refused ProtectedOverlap. Refused as open_below
  // refuses; otherwise the system's error (BeneathErrc, the errno as detail).
  Result<void> move_below(std::span<const std::string> rest, const std::string& to) const;

  // Removes the entry `rest` and, for a folder, everything below it, as the
  // root's owner: a link as itself, a folder emptied through the very
  // descriptor that was judged (it must be, hold and lie in no own place:
  // ProtectedOverlap) and then removed, empty, by its name; one the owner
  // may not read only where it is empty already (ENOTEMPTY otherwise).
  // A folder make_own_folder_below made and a kill left behind still
  // private (the agent's own, 0700, its mark inside) is emptied by the
  // agent itself through that descriptor, since the owner may not read it:
  // only the agent makes that mark, and only in a folder nobody else may
  // reach into, so no other folder of the agent's user (one moved under the
  // name by whoever may rename there) is ever emptied so. An own place or a
  // mount met below stops the removal with EBUSY, leaving it. Whether
  // something was removed (false: it, or a folder on the way, is missing).
  // Refused as open_below refuses; the system's error otherwise
  // (BeneathErrc, the errno as detail).
  Result<bool> remove_tree_below(std::span<const std::string> rest) const;

  // A new folder at `rest`, made by the agent itself, private (0700) and
  // exclusively as make_folder_beneath makes it, and opened readable: a
  // folder the agent fills alone before it hands it over (no one else may
  // reach into it meanwhile). The folders on the way must stand; the way is
  // walked as the root's owner and the name judged as a name still free.
  // It holds the agent's mark (kOwnFolderMark) until release_own_folder
  // takes it away: a folder left so by a kill is the agent's to remove
  // (remove_tree_below). A name already taken (a link included) is EEXIST.
  // Refused as open_below refuses; the system's error otherwise
  // (BeneathErrc, the errno as detail).
  Result<fd::UniqueFd> make_own_folder_below(std::span<const std::string> rest) const;

 private:
  // Only the holders below make one: each holds its folder and knows its
  // owner before the root exists.
  friend Result<PlacesRoot> hold_places_root(const std::filesystem::path& root, const HoldRootOptions& options);
  friend Result<PlacesRoot> places_root_of(fd::UniqueFd folder, std::filesystem::path path);

// A root hold_root held (a workspace held with may_hold_own_places), as a
// places root with the owner the hold found. A hold that left no folder (a
// missing root reported, or folder_above) is ENOENT.
Result<PlacesRoot> places_root_of(HeldRoot held);
  friend Result<PlacesRoot> places_root_of(HeldRoot held);
  PlacesRoot() = default;
  explicit PlacesRoot(HeldRoot held) : held_(std::move(held)) {}

  // `work()` as the root's owner; the identity not taken is its error.
  template <typename F>
  auto as_owner(F&& work) const -> std::invoke_result_t<F&> {
    auto done = identity::run_as_owner(held_.owner, work);
    if (!done) return std::move(done).error();
    return std::move(*done);
  }

  // Both replace_below forms: reaches `rest`'s folder, judged, and runs
  // `replace` in it (a descriptor of that very folder) as the root's owner.
  Result<std::optional<ReplaceFailure>> replace_landed(
      std::span<const std::string> rest, const ReplaceOptions& options,
      const std::function<std::optional<ReplaceFailure>(int folder)>& replace) const;

  HeldRoot held_;
};

// The entry make_own_folder_below puts in each folder it makes: an empty
// file of the agent's own. A copy into the folder that brings an entry of
// that name finds it taken (EEXIST), never replaced.
inline constexpr std::string_view kOwnFolderMark = ".vesk-own-folder";

// The folder `made` (as make_own_folder_below handed it out) no longer
// marked as the agent's own: called once it was handed to another owner,
// whose it is to remove from then on. Only the mark as made is taken (an
// empty file of the agent's own); anything else under its name stays. A
// mark already gone is no error; the system's error otherwise
// (BeneathErrc, the errno as detail).
Result<void> release_own_folder(int made);

// Holds `root` as hold_root does, as a root that may hold own places
// (`options`' absent Refuse, MakeLast or MakeAll; Report counts as Refuse).
Result<PlacesRoot> hold_places_root(const std::filesystem::path& root, const HoldRootOptions& options = {});

// The open folder `folder`, reached and judged by a road's own holding
// (hold_root with folder_above: the folder a root lies in), held as a
// places root named `path`, its owner looked up: the only way to act on
// its entries is then the places root's own methods. Its owner cannot be
// read: HeldRootErrc::Owner.
Result<PlacesRoot> places_root_of(fd::UniqueFd folder, std::filesystem::path path);

// A root hold_root held (a workspace held with may_hold_own_places), as a
// places root with the owner the hold found. A hold that left no folder (a
// missing root reported, or folder_above) is ENOENT.
Result<PlacesRoot> places_root_of(HeldRoot held);

// The error run_as_owner gives when the identity cannot be taken, and the
// work's own result otherwise: runs `work()` as the held root's owner on a
// thread of its own.
template <typename F>
auto as_root_owner(const HeldRoot& root, F&& work) -> Result<std::invoke_result_t<F&>> {
  return identity::run_as_owner(root.owner, work);
}

template <typename F>
auto as_root_owner(const PlacesRoot& root, F&& work) -> Result<std::invoke_result_t<F&>> {
  return identity::run_as_owner(root.owner(), work);
}

// Tests: called on the thread making a folder of a root, with the folder it
// is about to be made in and its name, right before it is made; empty: none.
void set_before_mkdir_for_test(std::function<void(int folder_fd, const std::string& name)> hook);

// Tests: called on the thread making a folder below a PlacesRoot
// (make_below, publish_below), with the folder it was made in and its
// name, right after it was made; empty: none.
void set_after_made_below_for_test(std::function<void(int folder_fd, const std::string& name)> hook);

// Tests: called on the thread acting below a PlacesRoot (move_below,
// remove_tree_below), with the folder it acts in and the name, after the
// judgement and right before the act; empty: none.
void set_before_act_below_for_test(std::function<void(int folder_fd, const std::string& name)> hook);

}  // namespace vesk::platform::fs
