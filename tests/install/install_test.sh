#!/usr/bin/env bash
# install_test.sh install|package|presets SOURCE BUILD GENERATOR CXX BINDIR LIBDIR INCLUDEDIR MANDIR
#                 CONFIG DATAROOTDIR
#
# install and package run a block of the README, exactly as written there, in a scratch folder
# whose "build" is this build folder and whose $HOME is the scratch folder itself, then check its
# results:
#   install  the files of `--prefix "$HOME/.local"` and of `DESTDIR=... --prefix /usr`, the
#            installed programs and manual pages, and the README's example program built
#            against the installed engine;
#   package  the two Debian packages: their fields and file lists, a program run from the
#            unpacked tools package, and the example program built against the unpacked
#            development package.
# presets configures each preset of CMakePresets.json in a scratch folder and checks its cache
# and its compile_commands.json.
set -euo pipefail

mode=$1 src=$2 build=$3 generator=$4 cxx=$5
bindir=$6 libdir=$7 includedir=$8 mandir=$9 config=${10} datarootdir=${11}

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

scratch=$(mktemp -d -t pxdkit-install.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
ln -s "$build" build
export HOME=$scratch

# The body of the fenced block that follows the line "<!-- example KIND NAME -->" in the README.
readme_block() {
  awk -v marker="<!-- example $1 -->" '
    $0 == marker { found = 1; next }
    found && /^```/ { if (inside) exit; inside = 1; next }
    inside { print }
  ' "$src/README.md"
}

run_block() {
  local body
  body=$(readme_block "$1")
  [ -n "$body" ] || fail "README has no block marked '$1'"
  sh -e -c "$body"
}

# Every file and link under $1, relative to it, sorted.
tree_of() {
  (cd "$1" && find . \( -type f -o -type l \) | sed 's|^\./||' | LC_ALL=C sort)
}

# The files the kit installs, relative to the prefix; $1 selects tools, development or both.
kit_files() {
  local tools=0 dev=0
  case $1 in
    tools) tools=1 ;;
    development) dev=1 ;;
    all) tools=1 dev=1 ;;
  esac
  {
    if [ $tools = 1 ]; then
      for p in jsconcat jsshrink pagemake pxd pxd-serve sitebatch; do echo "$bindir/$p"; done
      for m in jsconcat jsshrink pagemake pxd sitebatch; do echo "$mandir/man1/$m.1"; done
      echo "$mandir/man5/pxd.5"
      echo "$datarootdir/doc/pxdkit/README.md"
      echo "$datarootdir/doc/pxdkit/copyright"
    fi
    if [ $dev = 1 ]; then
      for h in fopenmkdir/atomic_file.h fopenmkdir/diag.h fopenmkdir/fopenmkdir.h \
               pxdcommands/pxdcommands.h \
               pxdvar/pxdvar.h tape/engine.h tape/tape.h; do
        echo "$includedir/pxdkit/$h"
      done
      for l in fopenmkdir pxdcommands pxdvar tape; do echo "$libdir/pxdkit/lib$l.a"; done
      for c in pxdkit-config.cmake pxdkit-config-version.cmake pxdkit-targets.cmake \
               "pxdkit-targets-$config.cmake"; do
        echo "$libdir/cmake/pxdkit/$c"
      done
      echo "$datarootdir/doc/pxdkit-dev/copyright"
    fi
  } | LC_ALL=C sort
}

same_list() {  # same_list WHAT EXPECTED ACTUAL
  if [ "$2" != "$3" ]; then
    diff <(echo "$2") <(echo "$3") >&2 || true
    fail "$1: file list differs (< expected, > found)"
  fi
}

# The pxd in folder $1 hands `pxd serve` to the pxd-serve beside it: a source folder that is not
# there is the server's status 1 and its message, where a pxd-serve not found would give 2.
serve_runs_beside() {
  local status=0 err
  err=$(TMPDIR=$scratch "$1/pxd" serve --port 0 "$scratch/no-such-site" 2>&1 >/dev/null) ||
    status=$?
  [ "$status" = 1 ] && [[ $err == *"cannot read the source folder"* ]] ||
    fail "$1/pxd serve gave status $status: $err"
}

# Builds the README's example program in $1 against the package under prefix $2 and checks that
# it composes its template.
build_consumer() {
  local dir=$1 prefix=$2
  mkdir -p "$dir"
  readme_block "consumer CMakeLists.txt" >"$dir/CMakeLists.txt"
  readme_block "consumer hello.cc" >"$dir/hello.cc"
  [ -s "$dir/CMakeLists.txt" ] && [ -s "$dir/hello.cc" ] || fail "README lacks the example program"
  local commands output
  commands=$(readme_block "consumer commands")
  [ -n "$commands" ] || fail "README lacks the example program's commands"
  # The README's commands name ~/.local; the same commands must work for any prefix.
  commands=${commands//\$HOME\/.local/$prefix}
  output=$(cd "$dir" && CMAKE_GENERATOR=$generator CXX=$cxx sh -e -c "$commands" 2>&1) ||
    { echo "$output" >&2; fail "the example program did not build"; }
  [ "$(echo "$output" | tail -n 1)" = "Hello, world!" ] ||
    { echo "$output" >&2; fail "the example program printed something else"; }
}

case $mode in
  install)
    run_block install >install.log 2>&1 || { cat install.log >&2; fail "README install block"; }

    same_list "--prefix \$HOME/.local" "$(kit_files all)" "$(tree_of "$HOME/.local")"
    same_list "DESTDIR stage, --prefix /usr" "$(kit_files all | sed 's|^|usr/|')" \
              "$(tree_of stage)"

    # The installed programs run, and man finds the installed manuals through PATH.
    usage=$("$HOME/.local/$bindir/pagemake" || true)
    [ "$usage" = "usage: $HOME/.local/$bindir/pagemake source-file destination-file" ] ||
      fail "installed pagemake printed: $usage"
    serve_runs_beside "$HOME/.local/$bindir"
    if command -v man >/dev/null; then
      for page in pagemake sitebatch jsshrink jsconcat pxd; do
        found=$(PATH="$HOME/.local/$bindir:$PATH" MANPATH= man -w "$page")
        case $found in
          "$HOME/.local/$mandir/"*) ;;
          *) fail "man -w $page found '$found', not the installed page" ;;
        esac
      done
    fi

    build_consumer consumer "$HOME/.local"
    ;;

  package)
    command -v dpkg-deb >/dev/null || { echo "dpkg-deb not found: no Debian packages"; exit 77; }
    run_block package >package.log 2>&1 || { cat package.log >&2; fail "README package block"; }
    arch=$(dpkg --print-architecture)
    version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' build/CPackConfig.cmake)
    [ -n "$version" ] || fail "no package version in CPackConfig.cmake"
    for pkg in pxdkit pxdkit-dev; do
      deb=packages/${pkg}_${version}_${arch}.deb
      [ -f "$deb" ] || { ls -l packages >&2; fail "no $deb"; }
      [ "$(dpkg-deb -f "$deb" Package)" = "$pkg" ] || fail "$deb: wrong Package field"
      [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "$deb: wrong Version field"
      echo "== $deb"
      dpkg-deb -c "$deb"
      dpkg-deb -x "$deb" root
    done
    # The programs are linked against the C and C++ libraries: a package that does not say so
    # installs programs that may not start.
    depends=$(dpkg-deb -f "packages/pxdkit_${version}_${arch}.deb" Depends)
    case $depends in
      *libc6*libstdc++6* | *libstdc++6*libc6*) ;;
      *) fail "pxdkit depends on '$depends'" ;;
    esac
    # Every package names its dependencies, its maintainers with an address, and its licence in
    # the copyright file of its documentation folder.
    if grep -n "DEPENDS not set" package.log >&2; then fail "a package without dependencies"; fi
    for pkg in pxdkit pxdkit-dev; do
      maintainer=$(dpkg-deb -f "packages/${pkg}_${version}_${arch}.deb" Maintainer)
      [[ $maintainer =~ ^[^\<]+\ \<[^@\ ]+@[^@\ ]+\>$ ]] || fail "$pkg: Maintainer '$maintainer'"
      copyright=root/usr/$datarootdir/doc/$pkg/copyright
      grep -qx "License: MIT" "$copyright" || fail "$pkg: no licence in $copyright"
      grep -qx "Upstream-Contact: $maintainer" "$copyright" || fail "$pkg: contact in $copyright"
      grep -qF " Permission is hereby granted" "$copyright" || fail "$pkg: no terms in $copyright"
    done
    # Packages install under /usr with the tree layout of `cmake --install`.
    tools=$(dpkg-deb --fsys-tarfile "packages/pxdkit_${version}_${arch}.deb" |
            tar -t | grep -v '/$' | sed 's|^\./||' | LC_ALL=C sort)
    same_list pxdkit "$(kit_files tools | sed 's|^|usr/|')" "$tools"
    dev=$(dpkg-deb --fsys-tarfile "packages/pxdkit-dev_${version}_${arch}.deb" |
          tar -t | grep -v '/$' | sed 's|^\./||' | LC_ALL=C sort)
    same_list pxdkit-dev "$(kit_files development | sed 's|^|usr/|')" "$dev"

    echo '<@?s who package@>Hello, <@?g who@>!' >hello.pxd
    page=$(root/usr/$bindir/pagemake hello.pxd /dev/stdout || true)
    [ "$page" = "Hello, package!" ] || fail "packaged pagemake wrote: $page"
    serve_runs_beside "root/usr/$bindir"

    build_consumer consumer "$scratch/root/usr"
    ;;
  presets)
    listed=$(cd "$src" && cmake --list-presets=configure | sed -n 's/^  "\([^"]*\)".*/\1/p')
    [ "$(echo $listed)" = "default asan tsan fuzz" ] || fail "configure presets: $listed"
    for preset in $listed; do
      case $preset in
        default) want="CMAKE_BUILD_TYPE:STRING=Release" ;;
        asan) want="CMAKE_BUILD_TYPE:STRING=Debug PXD_SANITIZE:BOOL=ON" ;;
        tsan) want="CMAKE_BUILD_TYPE:STRING=RelWithDebInfo PXD_TSAN:BOOL=ON" ;;
        fuzz)
          want="CMAKE_BUILD_TYPE:STRING=RelWithDebInfo PXD_FUZZ:BOOL=ON"
          command -v clang++ >/dev/null || { echo "no clang++: fuzz preset not tried"; continue; }
          ;;
      esac
      (cd "$src" && cmake --preset "$preset" -B "$scratch/$preset") >"$preset.log" 2>&1 ||
        { cat "$preset.log" >&2; fail "preset $preset does not configure"; }
      for w in $want; do
        grep -qxF -- "$w" "$scratch/$preset/CMakeCache.txt" || fail "preset $preset: no $w"
      done
      grep -q '"file": ".*/tape/tape.cc"' "$scratch/$preset/compile_commands.json" ||
        fail "preset $preset: no compile_commands.json"
    done
    # Without a package that only the tests need, everything else is still built, and the
    # warning names what is missing.
    for missing in "GTest GoogleTest" "nlohmann_json nlohmann-json"; do
      set -- $missing
      cmake -S "$src" -B "$scratch/no-$1" -G "$generator" -DCMAKE_CXX_COMPILER="$cxx" \
        -DCMAKE_DISABLE_FIND_PACKAGE_"$1"=ON >"no-$1.log" 2>&1 ||
        { cat "no-$1.log" >&2; fail "does not configure without $1"; }
      grep -q "$2 not found" "no-$1.log" || fail "no warning without $1"
      grep -q '"file": ".*/programs/pxd.cc"' "$scratch/no-$1/compile_commands.json" ||
        fail "without $1, pxd is not built"
      ! grep -q '_test.cc"' "$scratch/no-$1/compile_commands.json" ||
        fail "without $1, tests are built"
    done
    ;;
  *)
    fail "unknown mode $mode"
    ;;
esac
echo "ok: $mode"
