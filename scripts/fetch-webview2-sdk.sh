#!/usr/bin/env bash
# Fetches the WebView2 SDK (NuGet package Microsoft.Web.WebView2) at its pinned
# version through the NuGet client, checks the package against its pinned
# SHA-512 and lays it out for the Windows build:
#   <dest>/include   WebView2.h and WebView2EnvironmentOptions.h
#   <dest>/x64       WebView2Loader.dll, shipped beside the program
#   <dest>/compat    EventToken.h, which WebView2.h names with capitals and
#                    mingw-w64 ships as eventtoken.h
# Usage: scripts/fetch-webview2-sdk.sh <dest>   (does nothing when <dest> is current)
set -euo pipefail
version=1.0.4314.35
sha512=70e6a256a3f7066407327c46a59cc034cdb6b545e0c9cae2b322478c818dcc868cb26f225e3ecac7e71e620f916d8c09b734f4d3da9f7054e872f54b63e7a433
dest=${1:?usage: $0 <dest>}
mkdir -p "$dest"
dest=$(cd "$dest" && pwd)
[[ -f $dest/.version && $(cat "$dest/.version") == "$version" ]] && exit 0

if ! command -v dotnet >/dev/null; then
  echo "fetch-webview2-sdk: the NuGet client (dotnet) is missing" >&2
  exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A one-file project that references the package: its restore is the fetch.
cat >"$work/sdk.csproj" <<PROJECT
<Project Sdk="Microsoft.NET.Sdk">
  <PropertyGroup><TargetFramework>netstandard2.0</TargetFramework></PropertyGroup>
  <ItemGroup><PackageReference Include="Microsoft.Web.WebView2" Version="$version" /></ItemGroup>
</Project>
PROJECT
export DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1
dotnet restore "$work/sdk.csproj" --packages "$work/packages" >"$work/restore.log" 2>&1 || {
  cat "$work/restore.log" >&2
  exit 1
}
package=$work/packages/microsoft.web.webview2/$version
nupkg=$package/microsoft.web.webview2.$version.nupkg
actual=$(sha512sum "$nupkg" | cut -d' ' -f1)
if [[ $actual != "$sha512" ]]; then
  echo "Microsoft.Web.WebView2 $version: SHA-512 $actual, expected $sha512" >&2
  exit 1
fi

rm -rf "$dest/include" "$dest/x64" "$dest/compat"
mkdir -p "$dest/include" "$dest/x64" "$dest/compat"
cp "$package/build/native/include/WebView2.h" "$package/build/native/include/WebView2EnvironmentOptions.h" "$dest/include/"
cp "$package/build/native/x64/WebView2Loader.dll" "$dest/x64/"
cp "$package/LICENSE.txt" "$dest/"
echo '#include <eventtoken.h>' >"$dest/compat/EventToken.h"
echo "$version" >"$dest/.version"
