#!/usr/bin/env bash
# Fails when an #include goes a forbidden way between the project's folders, printing each
# offending line. Each folder names what it may include besides itself (folders, or single
# headers); the most specific folder wins. Tests and benchmarks may include anything.
set -euo pipefail
cd "$(dirname "$0")/.."

# The kernel's base types and status codes are the platform's, in user mode too.
nt_types="platform/nt/ntdef.h platform/nt/ntstatus.h platform/nt/file_access.h platform/nt/self_memory.h"
kernel="platform/nt platform/usb platform/registry platform/text shared"
# Kernel streaming's structures and request codes are what applications send, too.
user="platform/win32 platform/wire platform/registry platform/text shared $nt_types platform/portcls/ks.h"

rules="
shared|
platform/text|
platform/registry|platform/text
platform/wire|platform/text shared
platform/nt|platform/registry platform/text shared
platform/usb|$kernel
platform/portcls|$kernel
platform/win32|$user
platform/gui|$user
platform/asio|$user
sim|$kernel
engine/child|engine/core engine/state engine/stream engine/usb engine/packing engine/control $kernel
engine|$kernel
wdm|platform/portcls $kernel
devctl|$user
asio|devctl platform/asio platform/gui $user
cmd|devctl $user
panelkit|platform/gui $user
panelkit/artwork|panelkit/artwork
panel|panelkit devctl platform/gui $user
tools|devctl platform/asio platform/gui $user
host|engine wdm asio sim platform shared
"

folders=(shared platform sim engine wdm asio devctl cmd panelkit panel tools host)
present=()
for f in "${folders[@]}"; do [ -d "$f" ] && present+=("$f"); done

grep -rnE --include='*.h' --include='*.cpp' --include='*.inc' '^[[:space:]]*#[[:space:]]*include[[:space:]]+"[^"]+/' \
  "${present[@]}" | awk -v rules="$rules" '
BEGIN {
  n = split(rules, lines, "\n")
  for (i = 1; i <= n; i++) {
    if (lines[i] == "") continue
    split(lines[i], parts, "|")
    allow[parts[1]] = parts[1] " " parts[2]
  }
  failures = 0
}
{
  file = $0; sub(/:.*/, "", file)
  rest = substr($0, length(file) + 2)
  line = rest; sub(/:.*/, "", line)
  text = substr(rest, length(line) + 2)
  target = text; sub(/^[^"]*"/, "", target); sub(/".*/, "", target)
  # The most specific folder with a rule.
  folder = ""
  for (f in allow) if (index(file, f "/") == 1 && length(f) > length(folder)) folder = f
  if (folder == "") next
  top = target; sub(/\/.*/, "", top)
  if (!(top in known)) known[top] = (system("test -d \"" top "\"") == 0)
  if (!known[top]) next
  ok = 0
  m = split(allow[folder], roots, " ")
  for (j = 1; j <= m; j++) {
    if (roots[j] == "") continue
    if (target == roots[j] || index(target, roots[j] "/") == 1) { ok = 1; break }
  }
  if (!ok) {
    printf "%s:%s: %s   <- %s/ may not include %s\n", file, line, text, folder, target
    failures++
  }
}
END {
  if (failures > 0) {
    printf "check-includes: %d include(s) go a forbidden way\n", failures
    exit 1
  }
  print "check-includes: every include goes an allowed way"
}'
