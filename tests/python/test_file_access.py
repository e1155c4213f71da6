"""Who may read a file that a save replaces or the jvol cache makes: nobody who could not read the old file or the
source, and, where the caller may give the old file's group and ACL, everybody who could (its old owner aside). Where
an ACL cannot be read the save or load fails, and where one cannot be set the new file gets less, never more."""
import concurrent.futures
import errno
import json
import os
import pathlib
import shutil
import stat
import struct
import tempfile

import numpy as np
import pytest

import quarn
from conftest import access_acl, as_user, hand_over, held_capabilities, nifti1_file, outcome_of

# Groups: the old files' group, one their owner is not in, C's (which ACLs name), and the outsider's.
GROUP, FOREIGN, CREW, OTHERS = 4444, 4446, 4447, 4445

# The users who read (and some who save), by uid: their names in failures, and the groups each is in as well as its
# own (of its uid's number). SAVER is a member of the old files' groups who saves over the owner's files.
OWNER, SAVER, MEMBER, C, OUTSIDER, STRANGER = 65534, 65533, 65531, 65530, 65529, 65528
USERS = {
    OWNER: ("owner", [GROUP]),
    SAVER: ("saver", [GROUP, FOREIGN]),
    MEMBER: ("member", [GROUP, FOREIGN]),
    C: ("C", [CREW]),
    OUTSIDER: ("outsider", [OTHERS]),
    STRANGER: ("stranger", []),
}
UMASK = 0o022  # as_user's

# The calls that read an access ACL.
ACL_READS = ("getxattr", "lgetxattr", "fgetxattr")


def failing(calls, error):
    """fault_hooks.c armed to fail every one of the calls with the errno named."""
    return "fault_hooks", {"QUARN_TEST_FAIL": ",".join(f"{call}:1+:{error}" for call in calls)}


# Who saves: its uid, whether an access ACL it sets takes, and the preloaded library its child runs under with that
# library's settings, if any (save_hooks.c refuses every ACL, as a file system that keeps none; fault_hooks.c fails the
# calls named).
SAVERS = {
    "owner": (OWNER, True, None),
    "member": (SAVER, True, None),
    "stranger": (STRANGER, True, None),  # writes through the other bits
    "root": (0, True, None),
    "root, ACLs not kept": (0, False, ("save_hooks", {"QUARN_TEST_NO_ACL": "1"})),
    "owner, reading ACLs fails with EACCES": (OWNER, True, failing(ACL_READS, "EACCES")),
    "owner, reading ACLs fails with EPERM": (OWNER, True, failing(ACL_READS, "EPERM")),
    "owner, reading ACLs fails with ESTALE": (OWNER, True, failing(ACL_READS, "ESTALE")),
    "owner, reading ACLs fails with EIO": (OWNER, True, failing(ACL_READS, "EIO")),
    "member, reading ACLs fails with ESTALE": (SAVER, True, failing(ACL_READS, "ESTALE")),
    "root, reading ACLs fails with EPERM": (0, True, failing(ACL_READS, "EPERM")),
    "owner, setting ACLs fails with EIO": (OWNER, False, failing(["fsetxattr"], "EIO")),
    "owner, setting ACLs fails with ENOSPC": (OWNER, False, failing(["fsetxattr"], "ENOSPC")),
    "owner, setting ACLs fails with EPERM": (OWNER, False, failing(["fsetxattr"], "EPERM")),
    "member, setting ACLs fails with EPERM": (SAVER, False, failing(["fsetxattr"], "EPERM")),
    "root without CAP_FOWNER": (0, True, None),
    "owner, through setfsuid": (OWNER, True, None),
}

CAP_CHOWN, CAP_FOWNER = 0, 3

# Savers that are not simply their uid. Root confined as a service may be (setpriv --inh-caps=-fowner): it may give a
# file to another owner, but then may not set its bits or ACL; each such saver holds root's capabilities but these.
ROOT_WITHOUT = {"root without CAP_FOWNER": {CAP_FOWNER}}
# Root acting as the user to the file system alone (setfsuid), as a file server does for each user it acts for.
THROUGH_SETFSUID = {"owner, through setfsuid"}

# ACL entry tags in the kernel's form.
NAMED_USER, OWNING_GROUP, NAMED_GROUP, MASK, OTHER = 2, 4, 8, 16, 32

# Access ACLs, each with the mode it gives in the comment (the rows below say it again, and the set-up checks it).
C_READS = access_acl((1, 6), (2, 4, C), (4, 4), (16, 4), (32, 0))  # 0640
C_READS_GROUP_WRITES = access_acl((1, 6), (2, 4, C), (4, 6), (16, 6), (32, 0))  # 0660
C_READS_OTHERS_READ = access_acl((1, 6), (2, 4, C), (4, 4), (16, 4), (32, 4))  # 0644
C_READS_LESS_THAN_OTHERS = access_acl((1, 6), (2, 4, C), (4, 6), (16, 6), (32, 6))  # 0666
C_SHUT_OUT = access_acl((1, 6), (2, 0, C), (4, 4), (16, 4), (32, 4))  # 0644
C_SHUT_OUT_OTHERS_WRITE = access_acl((1, 6), (2, 0, C), (4, 4), (16, 4), (32, 6))  # 0646
CREW_READS = access_acl((1, 6), (4, 4), (8, 4, CREW), (16, 4), (32, 0))  # 0640
CREW_SHUT_OUT = access_acl((1, 6), (4, 4), (8, 0, CREW), (16, 4), (32, 4))  # 0644
CREW_SHUT_OUT_GROUP_WRITES = access_acl((1, 6), (4, 6), (8, 0, CREW), (16, 6), (32, 4))  # 0664
MASK_OF_NOTHING = access_acl((1, 6), (2, 4, C), (4, 4), (16, 0), (32, 0))  # 0600

# Folders: mode, default ACL, owner. The default ACL lets C in on every new file; a file made there by open() holds
# INHERITED.
FOLDERS = {
    "plain": (0o777, None, 0),
    "default ACL": (0o777, access_acl((1, 7), (2, 5, C), (4, 0), (16, 5), (32, 0)), 0),
    "sticky": (0o1777, None, 0),  # root's, as /tmp is
    "sticky, the owner's": (0o1777, None, OWNER),
}
INHERITED = access_acl((1, 6), (2, 5, C), (4, 0), (16, 4), (32, 0))  # 0640

# Old files saved over: folder, owner, group, mode, access ACL, who saves.
SAVES = {
    "owner; own group; 0640": ("plain", OWNER, OWNER, 0o640, None, "owner"),
    "owner; a group it is in; 0660": ("plain", OWNER, GROUP, 0o660, None, "owner"),
    "owner; a group it is in; 0604, the group shut out": ("plain", OWNER, GROUP, 0o604, None, "owner"),
    "owner; C let in": ("plain", OWNER, GROUP, 0o640, C_READS, "owner"),
    "owner; C shut out": ("plain", OWNER, GROUP, 0o644, C_SHUT_OUT, "owner"),
    "owner; C's group let in": ("plain", OWNER, GROUP, 0o640, CREW_READS, "owner"),
    "owner; a mask of nothing": ("plain", OWNER, GROUP, 0o600, MASK_OF_NOTHING, "owner"),
    # The owner may not give these groups: the new file is cut to the floor.
    "owner; a group it is not in; 0640": ("plain", OWNER, FOREIGN, 0o640, None, "owner"),
    "owner; a group it is not in; 0664": ("plain", OWNER, FOREIGN, 0o664, None, "owner"),
    "owner; a group it is not in; 0604": ("plain", OWNER, FOREIGN, 0o604, None, "owner"),
    "owner; a group it is not in; C shut out": ("plain", OWNER, FOREIGN, 0o644, C_SHUT_OUT, "owner"),
    "owner; a group it is not in; C's group shut out": ("plain", OWNER, FOREIGN, 0o644, CREW_SHUT_OUT, "owner"),
    "owner; a group it is not in; C's group let in": ("plain", OWNER, FOREIGN, 0o640, CREW_READS, "owner"),
    "owner; a group it is not in; C reads less than others": ("plain", OWNER, FOREIGN, 0o666,
                                                              C_READS_LESS_THAN_OTHERS, "owner"),
    "member; 0660": ("plain", OWNER, GROUP, 0o660, None, "member"),
    "member; its own group; 0660": ("plain", OWNER, SAVER, 0o660, None, "member"),
    "member; C let in": ("plain", OWNER, GROUP, 0o660, C_READS_GROUP_WRITES, "member"),
    "member; C's group shut out": ("plain", OWNER, GROUP, 0o664, CREW_SHUT_OUT_GROUP_WRITES, "member"),
    "root; the owner's 0600": ("plain", OWNER, OWNER, 0o600, None, "root"),
    "root; a group neither is in; 0640": ("plain", OWNER, OTHERS, 0o640, None, "root"),
    "root; C's group shut out": ("plain", OWNER, GROUP, 0o644, CREW_SHUT_OUT, "root"),
    "root; a mask of nothing": ("plain", OWNER, GROUP, 0o600, MASK_OF_NOTHING, "root"),
    "root; its own 0640": ("plain", 0, GROUP, 0o640, None, "root"),
    # Root may give the file to its old owner but not then set its bits or ACL: it keeps the file, and gives the rest.
    "root without CAP_FOWNER; C let in": ("plain", OWNER, GROUP, 0o640, C_READS, "root without CAP_FOWNER"),
    "root without CAP_FOWNER; the owner's 0600": ("plain", OWNER, OWNER, 0o600, None, "root without CAP_FOWNER"),
    "root without CAP_FOWNER; a group neither is in; 0640": ("plain", OWNER, OTHERS, 0o640, None,
                                                             "root without CAP_FOWNER"),
    # Another user writes the owner's file through the other bits, and may not give its group.
    "stranger; 0606, the group shut out": ("plain", OWNER, GROUP, 0o606, None, "stranger"),
    "stranger; 0666": ("plain", OWNER, GROUP, 0o666, None, "stranger"),
    "stranger; C shut out": ("plain", OWNER, GROUP, 0o646, C_SHUT_OUT_OTHERS_WRITE, "stranger"),
    # A new file inherits C from the folder, which only the old file's ACL may keep.
    "owner; own group; 0640; in a folder with a default ACL": ("default ACL", OWNER, OWNER, 0o640, None, "owner"),
    "owner; the entries a new file inherits there": ("default ACL", OWNER, GROUP, 0o640, INHERITED, "owner"),
    "owner; a group it is not in; 0640; there": ("default ACL", OWNER, FOREIGN, 0o640, None, "owner"),
    "member; 0660; there": ("default ACL", OWNER, GROUP, 0o660, None, "member"),
    "root; 0640; there": ("default ACL", OWNER, GROUP, 0o640, None, "root"),
    "owner; own group; 0640; in a sticky folder": ("sticky", OWNER, OWNER, 0o640, None, "owner"),
    # The folder's owner may rename over any file in it, root over any file anywhere.
    "owner; 0660; in a sticky folder of its own": ("sticky, the owner's", OWNER, GROUP, 0o660, None, "owner"),
    "root; the owner's 0660 in the owner's sticky folder": ("sticky, the owner's", OWNER, GROUP, 0o660, None, "root"),
    # The file system sees the owner, whom the sticky rule lets replace its own file.
    "owner, through setfsuid; own group; 0640; in a sticky folder": ("sticky", OWNER, OWNER, 0o640, None,
                                                                     "owner, through setfsuid"),
    "owner, through setfsuid; C let in; in a sticky folder": ("sticky", OWNER, GROUP, 0o640, C_READS,
                                                              "owner, through setfsuid"),
    # Where the new file keeps no ACL, the old one's is cut to the floor.
    "root, ACLs not kept; C let in": ("plain", OWNER, GROUP, 0o640, C_READS, "root, ACLs not kept"),
    "root, ACLs not kept; C and others read": ("plain", OWNER, GROUP, 0o644, C_READS_OTHERS_READ,
                                               "root, ACLs not kept"),
    # The ACL is set and fails: cut to the floor, where what the new file inherited from the folder stays held.
    "owner, setting ACLs fails with EIO; own group; 0640; in a folder with a default ACL": (
        "default ACL", OWNER, OWNER, 0o640, None, "owner, setting ACLs fails with EIO"),
    "owner, setting ACLs fails with ENOSPC; own group; 0640; there": (
        "default ACL", OWNER, OWNER, 0o640, None, "owner, setting ACLs fails with ENOSPC"),
    "owner, setting ACLs fails with EPERM; own group; 0640; there": (
        "default ACL", OWNER, OWNER, 0o640, None, "owner, setting ACLs fails with EPERM"),
    "owner, setting ACLs fails with EIO; the entries a new file inherits there": (
        "default ACL", OWNER, GROUP, 0o640, INHERITED, "owner, setting ACLs fails with EIO"),
    "member, setting ACLs fails with EPERM; 0660; there": (
        "default ACL", OWNER, GROUP, 0o660, None, "member, setting ACLs fails with EPERM"),
    "owner, setting ACLs fails with EIO; C let in": ("plain", OWNER, GROUP, 0o640, C_READS,
                                                     "owner, setting ACLs fails with EIO"),
}

# Old files whose ACL the saver cannot read: folder, owner, group, mode, access ACL, who saves, the errno of the read.
# Nothing then shows what the new file may give, so the save fails with that error and leaves the old file.
UNREAD = {
    "owner; C shut out; EACCES": ("plain", OWNER, GROUP, 0o644, C_SHUT_OUT, "owner, reading ACLs fails with EACCES",
                                  errno.EACCES),
    "owner; C shut out; EPERM": ("plain", OWNER, GROUP, 0o644, C_SHUT_OUT, "owner, reading ACLs fails with EPERM",
                                 errno.EPERM),
    "owner; C shut out; ESTALE": ("plain", OWNER, GROUP, 0o644, C_SHUT_OUT, "owner, reading ACLs fails with ESTALE",
                                  errno.ESTALE),
    "owner; C shut out; EIO": ("plain", OWNER, GROUP, 0o644, C_SHUT_OUT, "owner, reading ACLs fails with EIO",
                               errno.EIO),
    # No ACL is there, but nothing says so.
    "owner; own group; 0640; EACCES": ("plain", OWNER, OWNER, 0o640, None, "owner, reading ACLs fails with EACCES",
                                       errno.EACCES),
    "member; C's group shut out; ESTALE": ("plain", OWNER, GROUP, 0o664, CREW_SHUT_OUT_GROUP_WRITES,
                                           "member, reading ACLs fails with ESTALE", errno.ESTALE),
    "root; C shut out; EPERM": ("plain", OWNER, GROUP, 0o644, C_SHUT_OUT, "root, reading ACLs fails with EPERM",
                                errno.EPERM),
}

# Another user's file in a sticky folder others may write: folder, owner, group, mode, who saves, and the errnos the
# refusal may carry. A file neither the caller nor the folder's owner owns is refused as open() refuses it under
# fs.protected_regular; in the owner's folder, open() would write it, but the rename would be refused (EPERM). The
# refusal is the save's own: that setting governs only opens that may create the file, and the save never opens the
# old file so, so the rows hold under whatever setting the machine they run on has.
REFUSED = {
    "root": ("sticky", OWNER, OWNER, 0o644, "root", [errno.EACCES]),
    "a member of its group": ("sticky", OWNER, GROUP, 0o660, "member", [errno.EACCES]),
    "a member of its group, in the owner's folder": ("sticky, the owner's", OWNER, GROUP, 0o660, "member",
                                                     [errno.EACCES, errno.EPERM]),
    "another user, in the owner's folder": ("sticky, the owner's", OWNER, GROUP, 0o666, "stranger",
                                            [errno.EACCES, errno.EPERM]),
}

# No old file: folder, who saves.
NEW_FILES = {
    "owner; in a folder with a default ACL": ("default ACL", "owner"),
    "member; in a plain folder": ("plain", "member"),
}

# The owner's sources, loaded through the cache: cache folder, group, mode, access ACL, who loads.
CACHES = {
    "owner; own group; 0640": ("plain", OWNER, 0o640, None, "owner"),
    "owner; C shut out": ("plain", GROUP, 0o644, C_SHUT_OUT, "owner"),
    "owner; C's group shut out": ("plain", GROUP, 0o644, CREW_SHUT_OUT, "owner"),
    "owner; a group it is not in; 0604": ("plain", FOREIGN, 0o604, None, "owner"),
    "owner; a group it is not in; 0644": ("plain", FOREIGN, 0o644, None, "owner"),
    "owner; a group it is not in; C shut out": ("plain", FOREIGN, 0o644, C_SHUT_OUT, "owner"),
    "owner; a group it is not in; C's group shut out": ("plain", FOREIGN, 0o644, CREW_SHUT_OUT, "owner"),
    "member; 0640": ("plain", GROUP, 0o640, None, "member"),
    "member; C let in": ("plain", GROUP, 0o640, C_READS, "member"),
    "member; another group it is in; 0755, no execute bit": ("plain", FOREIGN, 0o755, None, "member"),
    "owner; own group; 0640; in a folder with a default ACL": ("default ACL", OWNER, 0o640, None, "owner"),
    "owner; a group it is not in; 0640; there": ("default ACL", FOREIGN, 0o640, None, "owner"),
    "member; C let in; there": ("default ACL", GROUP, 0o640, C_READS, "member"),
    "owner, setting ACLs fails with EIO; own group; 0640; there": ("default ACL", OWNER, 0o640, None,
                                                                  "owner, setting ACLs fails with EIO"),
    "member, setting ACLs fails with EPERM; C let in; there": ("default ACL", GROUP, 0o640, C_READS,
                                                              "member, setting ACLs fails with EPERM"),
}

# The owner's sources whose ACL the caller cannot read: cache folder, group, mode, access ACL, who loads, the errno of
# the read. The load fails with that error, naming the source, and makes no file.
UNREAD_CACHES = {
    "owner; C shut out; EACCES": ("plain", GROUP, 0o644, C_SHUT_OUT, "owner, reading ACLs fails with EACCES",
                                  errno.EACCES),
    "owner; own group; 0640; EIO": ("plain", OWNER, 0o640, None, "owner, reading ACLs fails with EIO", errno.EIO),
    "member; C let in; ESTALE": ("default ACL", GROUP, 0o640, C_READS, "member, reading ACLs fails with ESTALE",
                                 errno.ESTALE),
}

NEW = np.arange(60, dtype=np.float32).reshape(3, 4, 5)
OLD_BYTES = nifti1_file(NEW + 100, "f32")


def readable(paths):
    """For each of the JSON list of files, whether this process may open it to read."""
    def opens(path):
        try:
            os.close(os.open(path, os.O_RDONLY))
            return True
        except PermissionError:
            return False
    return [opens(path) for path in json.loads(paths)]


def run_jobs(jobs):
    """The outcome of each of the JSON list of jobs, in turn: ["save", target, probe] saves NEW over the target, first
    making the file `probe` beside it as open() makes one where it is given; ["cache", source, folder] loads the source
    through the cache in the folder."""
    def run(job):
        if job[0] == "cache":
            return outcome_of(lambda: quarn.load_jvol_via_mmap_cache(job[1], job[2]))
        if job[2]:
            os.close(os.open(job[2], os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666))
        return outcome_of(lambda: quarn.NiftiImage(NEW).save(job[1]))
    return [run(job) for job in json.loads(jobs)]


def access_of(path):
    """Who may read the file, as one value: owner, group, mode, and its access ACL's entries or None."""
    st = os.stat(path)
    try:
        acl = os.getxattr(path, "system.posix_acl_access")
        entries = [tuple(entry) for entry in struct.iter_unpack("<HHI", acl[4:])]
    except OSError as error:
        if error.errno != errno.ENODATA:
            raise
        entries = None
    return st.st_uid, st.st_gid, oct(stat.S_IMODE(st.st_mode)), entries


def floor_of(mode, acl):
    """The least that the file let anyone but its owner do: its group and other bits both, or with an ACL, its owning
    group's entry, each named user's and group's within the mask, and the other entry."""
    if acl is None:
        return mode >> 3 & mode & 0o7
    mask = next((perms for tag, perms, _ in acl if tag == MASK), 0o7)
    floor = 0o7
    for tag, perms, _ in acl:
        if tag in (NAMED_USER, NAMED_GROUP):
            floor &= perms & mask
        elif tag in (OWNING_GROUP, OTHER):
            floor &= perms
    return floor


def sets_an_acl(record):
    """Whether the new file's ACL is set: to give the old file's or the source's, or to take away what the folder's
    default ACL gave the new file."""
    return record["old"][3] is not None or FOLDERS[record["folder"]][1] is not None


def gives_any_group(saver):
    """Whether the saver may give a file any group (CAP_CHOWN)."""
    return SAVERS[saver][0] == 0 and CAP_CHOWN not in ROOT_WITHOUT.get(saver, ())


def gives_the_owner_back(saver):
    """Whether the saver gives the new file the old file's owner: it may chown, and then set the bits and ACL of a file
    it no longer owns."""
    return gives_any_group(saver) and CAP_FOWNER not in ROOT_WITHOUT.get(saver, ())


def given_by_a_save(record):
    """The access a save gives its new file, and whether it is the old file's whole."""
    owner, group, mode, acl = record["old"]
    mode = int(mode, 8)
    uid, acls_set, _ = SAVERS[record["saver"]]
    new_owner = owner if gives_the_owner_back(record["saver"]) else uid
    may_give = gives_any_group(record["saver"]) or group == uid or group in USERS[uid][1]
    if may_give and (acls_set or not sets_an_acl(record)):
        return (new_owner, group, oct(mode & ~0o6000), acl), True
    floor = floor_of(mode, acl)
    return (new_owner, group if may_give else uid, oct(mode & 0o700 | floor << 3 | floor), None), False


def given_by_the_cache(record):
    """The access a cache file gets: its caller's to read and write, and no execute bit anywhere; and whether it is the
    source's whole."""
    _, group, mode, acl = record["old"]
    mode = int(mode, 8)
    caller, acls_set, _ = SAVERS[record["saver"]]
    may_give = group == caller or group in USERS[caller][1]
    if may_give and (acls_set or not sets_an_acl(record)):
        return (caller, group, oct((0o600 | mode & 0o066) & ~UMASK), acl), True
    floor = floor_of(mode, acl) & 0o6
    return (caller, group if may_give else caller, oct((0o600 | floor << 3 | floor) & ~UMASK), None), False


def most_given(mode, acl):
    """The most that the file lets anyone but its owner do: its group and other bits, or with an ACL, each entry but the
    owner's within the mask, and the other entry."""
    if acl is None:
        return (mode >> 3 | mode) & 0o7
    mask = next((perms for tag, perms, _ in acl if tag == MASK), 0o7)
    most = 0
    for tag, perms, _ in acl:
        if tag in (NAMED_USER, OWNING_GROUP, NAMED_GROUP):
            most |= perms & mask
        elif tag == OTHER:
            most |= perms
    return most


def access_given(record, given, whole):
    """The new file has the access given, but that a file cut to the floor may keep what it inherited from its folder's
    default ACL, held within the floor (a file system that failed to take the ACL that would have taken it away)."""
    owner, group, mode, acl = record["access"]
    assert (owner, group, mode) == given[:3]
    if acl != given[3]:
        floor = int(mode, 8) & 0o7
        assert not whole and FOLDERS[record["folder"]][1] is not None, acl
        assert most_given(int(mode, 8), acl) & ~floor == 0, (mode, acl)


def make_folder(path, kind):
    path.mkdir()
    mode, default_acl, owner = FOLDERS[kind]
    os.chown(path, owner, owner)
    os.chmod(path, mode)
    if default_acl:
        os.setxattr(path, "system.posix_acl_default", default_acl)


def lay_out(folder, kind, owner, group, mode, acl):
    """A folder of the kind holding the old file a.nii as asked; the file's path."""
    make_folder(folder, kind)
    target = folder / "a.nii"
    target.write_bytes(OLD_BYTES)
    hand_over(target, owner, group, mode, acl)
    assert stat.S_IMODE(target.stat().st_mode) == mode  # the mode the row's ACL gives
    return str(target)


def snapshot(path):
    """What a refused save must leave as it was: the file (inode, times, access, bytes) and its folder's names and
    modification time."""
    st, folder = os.stat(path), os.path.dirname(path)
    return (st.st_ino, st.st_mtime_ns, st.st_ctime_ns, access_of(path), pathlib.Path(path).read_bytes(),
            sorted(os.listdir(folder)), os.stat(folder).st_mtime_ns)


def in_parallel(function, items):
    with concurrent.futures.ThreadPoolExecutor(len(items)) as pool:
        return dict(zip(items, pool.map(function, items)))


def who_reads(paths):
    """For each file, the names of the users who may open it to read: one child for each user."""
    can = in_parallel(lambda uid: as_user(uid, readable, json.dumps(paths), groups=USERS[uid][1]), list(USERS))
    return {path: {USERS[uid][0] for uid in USERS if can[uid][i]} for i, path in enumerate(paths)}


def lay_out_every_case(base):
    """Every case of the tables under `base`: the record of each by table and name, and each saver's jobs."""
    cases, jobs = {}, {saver: [] for saver in SAVERS}
    for i, (name, (folder, owner, group, mode, acl, saver)) in enumerate(SAVES.items()):
        target = lay_out(base / f"save-{i}", folder, owner, group, mode, acl)
        cases["save", name] = {"path": target, "folder": folder, "saver": saver, "old": access_of(target),
                               "job": len(jobs[saver])}
        jobs[saver].append(["save", target, None])
    refusals = [("refused", name, (folder, owner, group, mode, None, saver))
                for name, (folder, owner, group, mode, saver, _) in REFUSED.items()]
    refusals += [("unread", name, row[:-1]) for name, row in UNREAD.items()]
    for i, (table, name, (folder, owner, group, mode, acl, saver)) in enumerate(refusals):
        target = lay_out(base / f"{table}-{i}", folder, owner, group, mode, acl)
        cases[table, name] = {"path": target, "saver": saver, "snapshot": snapshot(target), "job": len(jobs[saver])}
        jobs[saver].append(["save", target, None])
    for i, (name, (folder, saver)) in enumerate(NEW_FILES.items()):
        make_folder(base / f"new-{i}", folder)
        target, probe = str(base / f"new-{i}" / "a.nii"), str(base / f"new-{i}" / "opened.nii")
        cases["new", name] = {"path": target, "probe": probe, "saver": saver, "job": len(jobs[saver])}
        jobs[saver].append(["save", target, probe])
    sources = base / "sources"
    sources.mkdir(mode=0o755)
    loads = [("cache", name, row, base / f"cache, {row[0]}") for name, row in CACHES.items()]
    # A source whose ACL cannot be read gets a cache folder of its own, which must stay empty.
    loads += [("unread cache", name, row[:-1], base / f"unread cache-{i}") for i, (name, row) in
              enumerate(UNREAD_CACHES.items())]
    for i, (table, name, (folder, group, mode, acl, caller), cache) in enumerate(loads):
        if not cache.exists():
            make_folder(cache, folder)
        src = str(sources / f"c{i}.jvol")
        quarn.save_jvol(quarn.NiftiImage(NEW), src, lossless=True)
        hand_over(src, OWNER, group, mode, acl)
        cases[table, name] = {"source": src, "path": str(cache / f"c{i}.nii"), "folder": folder, "saver": caller,
                              "old": access_of(src), "job": len(jobs[caller])}
        jobs[caller].append(["cache", src, str(cache)])
    return cases, jobs


def loaded(path):
    """The voxels of the NIfTI file, or None where it holds none."""
    try:
        return quarn.load(path).to_numpy()
    except (OSError, ValueError):
        return None


def environments_of(savers, preload_library):
    """The environment of each saver's child: this one's (None), or with the saver's library preloaded and set. Made
    one after another, since a library is built at its first use."""
    environments = dict.fromkeys(savers)
    for saver in savers:
        if SAVERS[saver][2]:
            library, settings = SAVERS[saver][2]
            environments[saver] = dict(os.environ, LD_PRELOAD=preload_library(library), **settings)
    return environments


def run_as(saver, jobs, environment):
    """The outcomes of the jobs (see run_jobs), run by one child as the saver in the environment."""
    uid = SAVERS[saver][0]
    without = ROOT_WITHOUT.get(saver)
    capabilities = [c for c in held_capabilities() if c not in without] if without else []
    return as_user(uid, run_jobs, json.dumps(jobs), groups=USERS[uid][1] if uid else [], environment=environment,
                   capabilities=capabilities, through_setfsuid=saver in THROUGH_SETFSUID)


@pytest.fixture(scope="module")
def sweep(preload_library):
    """Every case laid out, read by each user, saved or cached by each saver in one child, and read again: the record
    of each by table and name, with the outcome of its save or load, who read before and after, the access after and
    the voxels the file holds."""
    if os.geteuid() != 0:
        pytest.skip("only root can hand files to other users")
    base = pathlib.Path(tempfile.mkdtemp(dir="/tmp"))
    try:
        os.chmod(base, 0o755)
        cases, jobs = lay_out_every_case(base)
        before = who_reads([case.get("source", case["path"]) for key, case in cases.items() if key[0] != "new"])
        environments = environments_of([saver for saver in SAVERS if jobs[saver]], preload_library)
        outcomes = in_parallel(lambda saver: run_as(saver, jobs[saver], environments[saver]), list(environments))
        after = who_reads([case["path"] for key, case in cases.items() if key[0] in ("save", "cache")])
        for case in cases.values():
            case["outcome"] = outcomes[case["saver"]][case["job"]]
            case["before"] = before.get(case.get("source", case["path"]))
            case["after"] = after.get(case["path"])
            case["access"] = access_of(case["path"]) if os.path.exists(case["path"]) else None
            case["voxels"] = loaded(case["path"])
        yield cases
    finally:
        shutil.rmtree(base)


def readers_kept(record, whole):
    """Nobody reads the new file who could not read the old one; where it is given whole, everybody who could still
    does, but the old owner where the saver took the file over."""
    assert record["after"] <= record["before"], sorted(record["after"] - record["before"])
    if whole:
        old_owner, saver = record["old"][0], record["saver"]
        taken_over = not gives_the_owner_back(saver) and SAVERS[saver][0] != old_owner
        may_lose = {USERS[old_owner][0]} if old_owner in USERS and taken_over else set()
        assert record["before"] - record["after"] <= may_lose, sorted(record["before"] - record["after"])


def raised(number, path):
    """The outcome of a call that raised the OS error of that errno about the file, as open() raises it."""
    return [type(OSError(number, os.strerror(number))).__name__, number, path]


@pytest.mark.parametrize("case", SAVES)
def test_a_save_gives_its_new_file_the_old_files_access_or_the_least_of_it(sweep, case):
    record = sweep["save", case]
    assert record["outcome"] == "saved"
    assert np.array_equal(record["voxels"], NEW)
    given, whole = given_by_a_save(record)
    readers_kept(record, whole)
    access_given(record, given, whole)


def refused_untouched(outcome, path, numbers, before):
    assert outcome[0::2] == ["PermissionError", path] and outcome[1] in numbers, outcome
    assert snapshot(path) == before, path


@pytest.mark.parametrize("case", REFUSED)
def test_a_save_over_another_users_file_in_a_sticky_folder_others_may_write_is_refused_untouched(sweep, case):
    record = sweep["refused", case]
    refused_untouched(record["outcome"], record["path"], REFUSED[case][-1], record["snapshot"])


@pytest.mark.parametrize("case", UNREAD)
def test_a_save_whose_old_files_acl_cannot_be_read_fails_and_leaves_it_untouched(sweep, case):
    record = sweep["unread", case]
    assert record["outcome"] == raised(UNREAD[case][-1], record["path"])
    assert snapshot(record["path"]) == record["snapshot"]


@pytest.mark.parametrize("case", NEW_FILES)
def test_a_new_file_gets_what_open_gives_there(sweep, case):
    record = sweep["new", case]
    assert record["outcome"] == "saved"
    assert np.array_equal(record["voxels"], NEW)
    assert record["access"] == access_of(record["probe"])


@pytest.mark.parametrize("case", CACHES)
def test_a_cache_file_gives_no_more_than_its_source(sweep, case):
    record = sweep["cache", case]
    assert record["outcome"] == "saved"
    assert np.array_equal(record["voxels"], NEW)
    given, whole = given_by_the_cache(record)
    readers_kept(record, whole)
    access_given(record, given, whole)


@pytest.mark.parametrize("case", UNREAD_CACHES)
def test_a_load_whose_sources_acl_cannot_be_read_fails_and_makes_no_file(sweep, case):
    record = sweep["unread cache", case]
    assert record["outcome"] == raised(UNREAD_CACHES[case][-1], record["source"])
    assert os.listdir(os.path.dirname(record["path"])) == []


def lay_out_an_earlier_cache_file(folder):
    """The owner's source and, in a folder of the owner's that takes no new file, the owner's cache file of an earlier
    version of it, both 0640: their paths."""
    cache = folder / "cache"
    make_folder(folder, "plain")
    source = str(folder / "a.jvol")
    quarn.save_jvol(quarn.NiftiImage(NEW + 100), source, lossless=True)
    quarn.load_jvol_via_mmap_cache(source, str(cache))
    quarn.save_jvol(quarn.NiftiImage(NEW), source, lossless=True)  # another file: the cache file is out of date
    made = str(cache / "a.nii")
    for path in (source, made):
        hand_over(path, OWNER, OWNER, 0o640)
    os.chown(cache, OWNER, OWNER)
    os.chmod(cache, 0o555)
    return source, made


# In a folder that takes no new file, the caller's own cache file is rewritten in place only where it gives nobody more
# than its source; where the ACL of either cannot be read, it is not rewritten, and the load fails with that error.
# Each read of an ACL fails in turn, until a load reaches none: one of them is the cache file's.
@pytest.mark.parametrize("error", ["EACCES", "ESTALE"])
def test_a_cache_file_whose_acl_cannot_be_read_is_not_rewritten_in_place(open_folder, preload_library, error):
    number, failed_on_the_cache_file = getattr(errno, error), False
    for call in ACL_READS:
        for k in range(1, 9):
            source, made = lay_out_an_earlier_cache_file(open_folder / f"{call}-{k}")
            before = snapshot(made)
            faults = dict(os.environ, LD_PRELOAD=preload_library("fault_hooks"), QUARN_TEST_FAIL=f"{call}:{k}:{error}")
            [outcome] = as_user(OWNER, run_jobs, json.dumps([["cache", source, os.path.dirname(made)]]),
                                groups=USERS[OWNER][1], environment=faults)
            if outcome == "saved":  # no k-th call
                assert np.array_equal(loaded(made), NEW)
                break
            assert outcome in (raised(number, source), raised(number, made)), (call, k, outcome)
            assert snapshot(made) == before, (call, k)
            failed_on_the_cache_file = failed_on_the_cache_file or outcome[2] == made
        else:
            pytest.fail(f"every load failed at the {call} asked to fail")
    assert failed_on_the_cache_file, "no load failed reading the cache file's ACL"
