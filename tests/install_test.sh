#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What an installation and the Debian package hold, and whether the desktop entry, the
# metainfo and the manual pages pass their validators. Exits with 77 (skipped) when a tool
# it needs is not installed.
# usage: install_test.sh files|metadata|package BUILD_DIR APP_ID VERSION
set -euo pipefail
mode=$1 build=$2 app_id=$3 version=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

skip() { echo "SKIP: $*"; exit 77; }
need() { for tool; do command -v "$tool" >/dev/null || skip "$tool is not installed"; done; }
fail() { echo "FAIL: $*"; exit 1; }

expected_files() {
  printf '%s\n' usr/bin/ravek usr/bin/ravek-batch \
    "usr/share/applications/$app_id.desktop" \
    usr/share/bash-completion/completions/ravek-batch \
    usr/share/doc/ravek/changelog.gz usr/share/doc/ravek/copyright \
    usr/share/fish/vendor_completions.d/ravek-batch.fish \
    "usr/share/icons/hicolor/scalable/apps/$app_id.svg" \
    usr/share/man/man1/ravek-batch.1.gz usr/share/man/man1/ravek.1.gz \
    "usr/share/metainfo/$app_id.metainfo.xml" \
    usr/share/zsh/vendor-completions/_ravek-batch
}

install_tree() {
  DESTDIR=$work/root cmake --install "$build" --prefix /usr >/dev/null
  root=$work/root/usr/share
}

case $mode in
  files)
    install_tree
    diff -u <(expected_files) <(cd "$work/root" && find . ! -type d | sed 's|^\./||' | sort) ||
      fail "the installed files differ from the list"
    ;;

  metadata)
    need desktop-file-validate appstreamcli man
    install_tree
    desktop=$root/applications/$app_id.desktop
    metainfo=$root/metainfo/$app_id.metainfo.xml
    desktop-file-validate "$desktop"
    appstreamcli validate --no-net "$metainfo"
    # One name for the entry, its icon and the metainfo; the release is this version.
    grep -qx "Icon=$app_id" "$desktop" || fail "Icon= is not $app_id"
    grep -q "<launchable type=\"desktop-id\">$app_id.desktop</launchable>" "$metainfo" ||
      fail "the metainfo launches another desktop entry"
    grep -q "<release version=\"$version\"" "$metainfo" || fail "no release $version"
    if command -v rsvg-convert >/dev/null; then
      rsvg-convert "$root/icons/hicolor/scalable/apps/$app_id.svg" -o "$work/icon.png"
    fi
    for page in ravek ravek-batch; do
      warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$root/man/man1/$page.1.gz" 2>&1 \
                 >"$work/$page.txt")
      [ -z "$warnings" ] || fail "$page.1: $warnings"
      grep -q "^SYNOPSIS" "$work/$page.txt" || fail "$page.1 does not render"
    done
    # The completion is a bash script that defines its function for ravek-batch.
    bash -n "$root/bash-completion/completions/ravek-batch" || fail "the completion does not parse"
    bash -c "source '$root/bash-completion/completions/ravek-batch' && complete -p ravek-batch" \
      >/dev/null || fail "the completion completes no ravek-batch"
    # zsh and fish find theirs where they look, when they are installed.
    if command -v zsh >/dev/null; then
      zsh -n "$root/zsh/vendor-completions/_ravek-batch" || fail "the zsh completion does not parse"
      zsh -fc "fpath=('$root/zsh/vendor-completions' \$fpath); autoload -Uz compinit
               compinit -u -D; [[ \$_comps[ravek-batch] == _ravek-batch ]]" ||
        fail "zsh does not take the completion for ravek-batch"
    fi
    if command -v fish >/dev/null; then
      fish --no-execute "$root/fish/vendor_completions.d/ravek-batch.fish" ||
        fail "the fish completion does not parse"
      PATH=$work/root/usr/bin:$PATH fish --no-config -c \
        "set fish_complete_path '$root/fish/vendor_completions.d'; complete -C 'ravek-batch --pl'" |
        grep -q '^--plot' ||
        fail "fish does not complete ravek-batch"
    fi
    ;;

  package)
    need cpack dpkg-deb dpkg-shlibdeps lintian
    cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work" >/dev/null
    deb=$work/ravek_${version}_$(dpkg --print-architecture).deb
    [ -f "$deb" ] || fail "no $(basename "$deb")"
    diff -u <(expected_files) <(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' |
                                sed 's|^\./||' | sort) ||
      fail "the package's files differ from the list"
    depends=$(dpkg-deb -f "$deb" Depends)
    for dep in p7zip-full libqt6widgets6 libc6; do
      [[ ", $depends," == *", $dep"[\ ,]* ]] || fail "Depends lacks $dep: $depends"
    done
    lintian --fail-on error,warning "$deb"
    ;;

  *)
    fail "unknown part $mode"
    ;;
esac
echo "OK: $mode"
