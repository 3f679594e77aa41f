# our_sources PATTERN...: NUL-separated paths of our own source files matching the patterns, tracked
# or new (not ignored) and still present. Source this file.
our_sources() {
  local pattern args=()
  for pattern in "$@"; do args+=("foundation/$pattern" "src/$pattern" "platform/$pattern" "tools/$pattern" "tests/$pattern"); done
  git ls-files -z --cached --others --exclude-standard -- "${args[@]}" |
    while IFS= read -r -d '' f; do [ -f "$f" ] && printf '%s\0' "$f"; done | sort -zu
}
