/*
 * Turns the type number that fstatfs reports into a kind and a name by searching one constant
 * table from the top. The lookup by descriptor only fetches the number and hands it to the lookup
 * by number, so the table alone decides both answers. A failed fstatfs gives no value, while a
 * number the table lacks gives a value of kind Unknown.
 */
#include "platform/fs/file_systems.h"

#include <sys/statfs.h>

#include <array>

namespace vesk::platform::fs {
namespace {

struct Known {
  std::uint32_t magic;
  // The name views a string literal, so copies handed to callers stay valid for the whole run.
  FileSystemType type;
};

using enum FileSystemKind;

// The first match wins: a second entry with the same number would never be reached. File systems
// sharing a number share one name, so ext2 is reported as "ext4".
constexpr std::array kKnown = {
    Known{0xEF53u, {LocalFiles, "ext4"}},  // ext2 and ext3 too
    Known{0x58465342u, {LocalFiles, "xfs"}},
    Known{0x9123683Eu, {LocalFiles, "btrfs"}},
    Known{0x01021994u, {LocalFiles, "tmpfs"}},
    Known{0x858458F6u, {LocalFiles, "ramfs"}},
    Known{0xF2F52010u, {LocalFiles, "f2fs"}},
    Known{0x52654973u, {LocalFiles, "reiserfs"}},
    Known{0x3153464Au, {LocalFiles, "jfs"}},
    Known{0x2FC12FC1u, {LocalFiles, "zfs"}},
    Known{0xCA451A4Eu, {LocalFiles, "bcachefs"}},
    Known{0x3434u, {LocalFiles, "nilfs2"}},
    Known{0x4D44u, {LocalFiles, "vfat"}},
    Known{0x2011BAB0u, {LocalFiles, "exfat"}},
    Known{0x7366746Eu, {LocalFiles, "ntfs"}},
    Known{0x482Bu, {LocalFiles, "hfsplus"}},
    Known{0x73717368u, {LocalFiles, "squashfs"}},
    Known{0xE0F5E1E2u, {LocalFiles, "erofs"}},
    Known{0x9660u, {LocalFiles, "iso9660"}},
    Known{0x15013346u, {LocalFiles, "udf"}},
    Known{0x6969u, {SharedFiles, "nfs"}},
    Known{0xFF534D42u, {SharedFiles, "cifs"}},
    Known{0xFE534D42u, {SharedFiles, "smb2"}},
    Known{0x65735546u, {SharedFiles, "fuse"}},
    Known{0x01021997u, {SharedFiles, "9p"}},
    Known{0x6A656A63u, {SharedFiles, "virtiofs"}},
    Known{0x786F4256u, {SharedFiles, "vboxsf"}},
    Known{0x794C7630u, {SharedFiles, "overlay"}},
    Known{0x00C36400u, {SharedFiles, "ceph"}},
    Known{0x9FA0u, {KernelObjects, "proc"}},
    Known{0x62656572u, {KernelObjects, "sysfs"}},
    Known{0x0027E0EBu, {KernelObjects, "cgroup"}},
    Known{0x63677270u, {KernelObjects, "cgroup2"}},
    Known{0x74726163u, {KernelObjects, "tracefs"}},
    Known{0x64626720u, {KernelObjects, "debugfs"}},
    Known{0x62656570u, {KernelObjects, "configfs"}},
    Known{0x73636673u, {KernelObjects, "securityfs"}},
    Known{0xCAFE4A11u, {KernelObjects, "bpf"}},
    Known{0x6165676Cu, {KernelObjects, "pstore"}},
    Known{0x00001CD1u, {KernelObjects, "devpts"}},
    Known{0x19800202u, {KernelObjects, "mqueue"}},
    Known{0xDE5E81E4u, {KernelObjects, "efivarfs"}},
    Known{0x42494E4Du, {KernelObjects, "binfmt_misc"}},
    Known{0xF97CFF8Cu, {KernelObjects, "selinuxfs"}},
    Known{0x43415D53u, {KernelObjects, "smackfs"}},
    Known{0x6E736673u, {KernelObjects, "nsfs"}},
    Known{0x65735543u, {KernelObjects, "fusectl"}},
};

}  // namespace

FileSystemType file_system_type(std::uint32_t statfs_magic) {
  for (const Known& known : kKnown) {
    if (known.magic == statfs_magic) return known.type;
  }
  return {};
}

std::optional<FileSystemType> file_system_of(int fd) {
  struct statfs st {};
  if (::fstatfs(fd, &st) != 0) return std::nullopt;
  // The width and sign of f_type depend on the platform. Keeping the low 32 bits lets a number
  // with its top bit set, such as 0x9123683E, match even where f_type holds it as a negative int.
  return file_system_type(static_cast<std::uint32_t>(st.f_type));
}

}  // namespace vesk::platform::fs
