// The processes that use a mount: what keeps a lazy workspace busy when it
// is to be unmounted.
#ifndef TW_MOUNT_MOUNT_USERS_H_
#define TW_MOUNT_MOUNT_USERS_H_

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace tw::mount {

struct mountUser {
  int pid = 0;
  std::string name;  // the process's command name
};

// The device of the file system mounted at `path`, read without asking
// that file system (a hung server cannot stall it); none when it cannot be
// read.
std::optional<dev_t> MountDevice(const std::string& path);

// The processes other than this one whose working or root folder, program
// or open files lie on the device, at most `max` of them (pid
// order), and how many there are in all. Only processes this user may look
// at are seen, which are all that may use a mount served without
// allow_other.
std::vector<mountUser> ProcessesOnDevice(dev_t dev, size_t max, size_t* total);

// The working folders of the processes this user may look at that lie in
// the mount at `mountDir`, as paths from its root ("/" for the root,
// "/a/b" below it). Read through /proc, never through the mount.
std::vector<std::string> WorkingFoldersIn(const std::string& mountDir);

// "sleep (pid 12)", "sleep (pid 12), sh (pid 9) and 3 more".
std::string DescribeMountUsers(const std::vector<mountUser>& users, size_t total);

}  // namespace tw::mount

#endif  // TW_MOUNT_MOUNT_USERS_H_
