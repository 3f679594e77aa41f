#!/usr/bin/env bash
# A release's install: the program, the notices beside it naming the whisper.cpp the sources are
# pinned to, and nothing of the third-party trees' own install rules.
set -euo pipefail
build=$1 source=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --component quillmar --prefix "$prefix" >/dev/null
cd "$prefix"
want=$'bin/quillmar-desktop\nshare/doc/quillmar-desktop/THIRD_PARTY_NOTICES.txt\nshare/doc/quillmar-desktop/webrtc/LICENSE\nshare/doc/quillmar-desktop/webrtc/PATENTS'
got=$(find . -type f | sed 's|^\./||' | sort)
if [ "$got" != "$want" ]; then
  printf 'installed:\n%s\nwanted:\n%s\n' "$got" "$want" >&2
  exit 1
fi
version=$(sed -n 's/^project("whisper.cpp" VERSION \([0-9.]*\))/\1/p' "$source/third_party/whisper.cpp/CMakeLists.txt")
grep -qx "whisper.cpp $version and ggml [0-9.]*" share/doc/quillmar-desktop/THIRD_PARTY_NOTICES.txt ||
  { echo "the notices do not name whisper.cpp $version" >&2; exit 1; }
for name in whisper.cpp @supabase/supabase-js spdlog '{fmt}' nlohmann/json; do
  grep -q "^$name " share/doc/quillmar-desktop/THIRD_PARTY_NOTICES.txt || { echo "no notice for $name" >&2; exit 1; }
done
