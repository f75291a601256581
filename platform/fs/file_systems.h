#pragma once
// What a file system holds, by its statfs magic number: the one list every
// question about a folder's file system is answered from. A change watcher
// asks whether every change comes through this kernel (so its
// notifications see them); a root a setting or a peer names must hold
// files at all: on the kernel's own file systems (processes, devices,
// control groups, tracing, configuration) making a folder makes a kernel
// object, and writing a file sets one.

#include <cstdint>
#include <optional>
#include <string_view>

namespace vesk::platform::fs {

enum class FileSystemKind {
  LocalFiles,     // a disk or memory file system whose every change goes through this kernel
  SharedFiles,    // files whose changes may come from elsewhere: network, cluster, user-space, hypervisor shares, layers
  KernelObjects,  // the kernel's own objects shown as files
  Unknown,        // any this list does not know
};

struct FileSystemType {
  FileSystemKind kind = FileSystemKind::Unknown;
  std::string_view name;  // "ext4", "cgroup2", ...; empty when unknown
};

FileSystemType file_system_type(std::uint32_t statfs_magic);

// The file system the open file or folder `fd` (O_PATH included) lies on;
// nothing, errno set, when it cannot be read.
std::optional<FileSystemType> file_system_of(int fd);

}  // namespace vesk::platform::fs
