#!/usr/bin/env bash
# Checks that a build contains no failpoint: no symbol of any name defined
# under #ifdef OMBRIX_FAILPOINTS in the sources, and none with "failpoint" in
# it, in any module library or program of the build. Usage: check_no_failpoints.sh <build dir>
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${1:?usage: $0 <build dir>}

# Names declared or defined at the top level of every OMBRIX_FAILPOINTS block
# (the #else side is the product's and is left out). Test sources are not part
# of the product.
names=$(find . -path ./build -prune -o \( -name '*.h' -o -name '*.cpp' \) ! -name '*_test.cpp' ! -name '*_bench.cpp' -print |
  xargs awk '
    /^[ \t]*#[ \t]*if/ { depth++; if (on) inner++; else if ($0 ~ /OMBRIX_FAILPOINTS/ && $0 !~ /!/ && $0 !~ /ifndef/) { on = 1; inner = 0 } ; next }
    /^[ \t]*#[ \t]*else/ { if (on && inner == 0) on = 0; next }
    /^[ \t]*#[ \t]*endif/ { depth--; if (on) { if (inner > 0) inner--; else on = 0 } ; next }
    on && /^[A-Za-z_]/ && !/^(typedef|enum|struct|class|namespace|using|return|template|extern)([^A-Za-z0-9_]|$)/ {
      line = $0; sub(/[({=;].*/, "", line); n = split(line, w, /[^A-Za-z0-9_]+/)
      for (i = n; i > 0; i--) if (w[i] != "") { print w[i]; break }
    }' | grep -E '^[a-z_][a-z0-9_]*$' | grep -vxE 'int|void|bool|char|auto|const|static|inline|unsigned' | sort -u)
if [ -z "$names" ]; then
  echo "check_no_failpoints: found no failpoint names in the sources" >&2
  exit 2
fi

files=$(find "$BUILD" -path "$BUILD/_deps" -prune -o -type f \( -name 'libombrix_*.a' -o -name 'ombrix-*' \) -print | sort)
if [ -z "$files" ]; then
  echo "check_no_failpoints: no libraries or programs under $BUILD" >&2
  exit 2
fi

pattern=$(printf '%s\n' "$names" | paste -sd'|')
found=0
for f in $files; do
  # Defined symbols only; the demangled name up to its parameter list.
  # An archive's member headers ("name.o:") are file names, not symbols.
  hits=$(nm -C --defined-only "$f" 2>/dev/null | grep -vE '\.o:$' | sed -E 's/^[0-9a-fA-F]* *[A-Za-z] //; s/\(.*//' |
         grep -E "(^|::)($pattern)$|[Ff]ailpoint" | sort -u || true)
  if [ -n "$hits" ]; then
    echo "check_no_failpoints: $f holds test-only symbols:"
    printf "%s\n" "$hits" | sed "s/^/  /" | head -n 20
    found=1
  fi
done
if [ "$found" -ne 0 ]; then exit 1; fi
echo "check_no_failpoints: $(printf '%s\n' $files | wc -l) files, $(printf '%s\n' $names | wc -l) failpoint names, none present"
