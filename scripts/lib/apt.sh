# Sourced by the scripts that install Debian packages (scripts/setup,
# scripts/mingw-deps): one way to bring packages in.

# ensure_packages PKG...: installs those of the packages that are not
# installed yet, quietly and without recommends; does nothing (not even
# `apt-get update`) when all are there. Runs apt as root, or through sudo.
ensure_packages() {
  local missing=() p sudo=""
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}
