#!/usr/bin/env bash
# Reads a crash dump of the agent (a "<prefix>_<time>.dmp" of its dump
# folder) and prints its backtrace with a function and a source line per
# frame. The installed programs carry no debug information: it is read from
# their separate debug files, found by the program's build id in the debug
# folders given (the build keeps them in <build>/debug/.build-id/), beside
# the program by its debug link, or in the program itself when it has them.
# A frame whose module has no debug file is printed as the dump has it.
#
# usage: scripts/crash-report.sh <dump> [debug-folder...]
#        (default debug folders: build/*/debug of this checkout)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
[ "$#" -ge 1 ] || { echo "usage: $0 <dump> [debug-folder...]" >&2; exit 2; }
dump="$1"; shift
folders=("$@")
if [ "${#folders[@]}" -eq 0 ]; then
  for folder in "$here"/build/*/debug; do
    [ -d "$folder" ] && folders+=("$folder")
  done
fi
for tool in addr2line readelf; do
  command -v "$tool" >/dev/null || { echo "crash-report.sh: $tool is missing (binutils)" >&2; exit 1; }
done

python3 - "$dump" "${folders[@]}" <<'PYTHON'
import os, re, subprocess, sys

dump_path, folders = sys.argv[1], sys.argv[2:]
with open(dump_path, encoding="utf-8", errors="replace") as f:
    text = f.read()
if "\nBacktrace:\n" not in text:
    sys.exit("crash-report.sh: %s holds no backtrace" % dump_path)
head, rest = text.split("\nBacktrace:\n", 1)
backtrace, _, memory_map = rest.partition("\nMemoryMap:\n")

# start, end, file offset, path of every mapped file.
mappings = []
for line in memory_map.splitlines():
    fields = line.split(None, 5)
    if len(fields) == 6 and fields[5].startswith("/"):
        start, end = (int(x, 16) for x in fields[0].split("-"))
        mappings.append((start, end, int(fields[2], 16), fields[5]))

def run(*args):
    try:
        return subprocess.run(args, capture_output=True, text=True, check=False).stdout
    except OSError:
        return ""

loads = {}
def file_to_address(path, offset):
    """The ELF virtual address of a file offset of the module."""
    if path not in loads:
        loads[path] = []
        for line in run("readelf", "-lW", path).splitlines():
            fields = line.split()
            if fields[:1] == ["LOAD"]:
                loads[path].append((int(fields[1], 16), int(fields[2], 16), int(fields[4], 16)))
    for file_offset, address, size in loads[path]:
        if file_offset <= offset < file_offset + size:
            return offset - file_offset + address
    return None

debug_files = {}
def debug_file(path):
    """The file holding the module's debug information, or None."""
    if path in debug_files:
        return debug_files[path]
    found = None
    notes = run("readelf", "-n", path)
    match = re.search(r"Build ID: ([0-9a-f]{2})([0-9a-f]+)", notes)
    if match:
        for folder in folders:
            candidate = os.path.join(folder, ".build-id", match.group(1), match.group(2) + ".debug")
            if os.path.isfile(candidate):
                found = candidate
                break
    if found is None:
        link = re.search(r"\]\s+(\S+\.debug)", run("readelf", "--string-dump=.gnu_debuglink", path))
        if link:
            folder = os.path.dirname(path)
            for candidate in (os.path.join(folder, link.group(1)), os.path.join(folder, ".debug", link.group(1))):
                if os.path.isfile(candidate):
                    found = candidate
                    break
    if found is None and ".debug_info" in run("readelf", "-SW", path):
        found = path
    debug_files[path] = found
    return found

def resolve(debug, virtual):
    pairs = run("addr2line", "-f", "-C", "-i", "-e", debug, "0x%x" % virtual).splitlines()
    if not pairs or pairs[0] == "??":
        return None
    return [(pairs[i], pairs[i + 1] if i + 1 < len(pairs) else "??") for i in range(0, len(pairs), 2)]

frames = []  # (raw line, module path, debug file, virtual address)
frame_pattern = re.compile(r"\[0x([0-9a-f]+)\]\s*$")
for line in (l for l in backtrace.splitlines() if l.strip()):
    frame = (line.strip(), None, None, None)
    match = frame_pattern.search(line)
    if match:
        address = int(match.group(1), 16)
        for start, end, offset, path in mappings:
            if start <= address < end:
                frame = (line.strip(), path, debug_file(path), file_to_address(path, address - start + offset))
                break
    frames.append(frame)

# A return address points after its call: a frame is looked up one byte
# before it. The frame the signal interrupted is the exception: its address
# is the faulting instruction itself. It follows the signal return frame,
# which follows the crash handler's own frames.
names = []
for raw, path, debug, virtual in frames:
    names.append(resolve(debug, max(virtual - 1, 0)) if debug and virtual is not None else None)
handler = [i for i, name in enumerate(names) if name and name[-1][1].split(":")[0].endswith("/CrashHandler.cpp")]
if handler and handler[-1] + 2 < len(frames):
    raw, path, debug, virtual = frames[handler[-1] + 2]
    if debug and virtual is not None:
        names[handler[-1] + 2] = resolve(debug, virtual)

print(head.strip())
print("\nBacktrace:")
for number, ((raw, path, debug, virtual), name) in enumerate(zip(frames, names)):
    if name:
        text = ", inlined in ".join("%s at %s" % pair for pair in name) + " (%s)" % os.path.basename(path)
    else:
        text = raw
    print("#%-3d %s" % (number, text))
PYTHON
