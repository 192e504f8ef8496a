; The per-user setup program of velmora for 64-bit Windows, built on Linux with
; makensis by the release-setup rule (cmake/windows-release.cmake), which
; defines:
;   VERSION    the release's version, 0.12.<stamp>
;   FILES      an include defining the macros VelmoraInstallFiles (a File
;              line per file of the zip), VelmoraLeftovers (their .old and .new
;              files of a self-update) and VelmoraRemoveFiles (Delete lines)
;   OUTFILE    the setup program to write
;
; It needs no administrator rights: the programs go to the user's own
; Programs folder (which the self-update can write), the shortcut to the
; user's Start menu and the uninstall entry under HKCU. The settings and the
; sign-in live in the roaming configuration folder, which neither an upgrade
; nor an uninstall touches unless the user ticks the box to remove them.
;
; Silent: setup.exe /S [/D=FOLDER] (/D= comes last and takes no quotes);
; uninstall.exe /S (keeps the settings; /REMOVESETTINGS removes them too).

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
ManifestDPIAware true

!define APP "velmora"
!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\velmora"

Name "${APP}"
Caption "${APP} ${VERSION} 安装"
UninstallCaption "${APP} 卸载"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\velmora"
; An earlier install's folder, wherever it was put.
InstallDirRegKey HKCU "${UNINST_KEY}" "InstallLocation"
BrandingText "${APP} ${VERSION}"

!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "LogicLib.nsh"
!include "Sections.nsh"
!include "${FILES}"

!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN "$INSTDIR\velmora-gui.exe"
!define MUI_FINISHPAGE_RUN_TEXT "启动 ${APP}"

!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!define MUI_COMPONENTSPAGE_TEXT_TOP "设置和登录信息保存在用户的漫游配置文件夹中，默认保留；勾选下面一项可将其一并删除。"
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "SimpChinese"

Function .onInit
  SetShellVarContext current
FunctionEnd

Section "${APP}" SecMain
  SectionIn RO
  SetOutPath "$INSTDIR"
  SetOverwrite on
  !insertmacro VelmoraInstallFiles
  ; Leftovers of a self-update under the previous version.
  !insertmacro VelmoraLeftovers
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateShortcut "$SMPROGRAMS\${APP}.lnk" "$INSTDIR\velmora-gui.exe" "" "$INSTDIR\velmora-gui.exe" 0

  WriteRegStr HKCU "${UNINST_KEY}" "DisplayName" "${APP}"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINST_KEY}" "Publisher" "${APP}"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\velmora-gui.exe,0"
  WriteRegStr HKCU "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINST_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKCU "${UNINST_KEY}" "EstimatedSize" "$0"
SectionEnd

Section "un.${APP}" UnSecMain
  SectionIn RO
  !insertmacro VelmoraRemoveFiles
  !insertmacro VelmoraLeftovers
  Delete "$INSTDIR\uninstall.exe"
  ; Only an empty folder: it may be one the user chose and put more into.
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${APP}.lnk"
  DeleteRegKey HKCU "${UNINST_KEY}"
SectionEnd

Section /o "un.删除设置和登录信息" UnSecSettings
  RMDir /r "$APPDATA\velmora"
SectionEnd

; After the sections: it names one.
Function un.onInit
  SetShellVarContext current
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/REMOVESETTINGS" $R1
  ${IfNot} ${Errors}
    !insertmacro SelectSection ${UnSecSettings}
  ${EndIf}
FunctionEnd

LangString DESC_UnSecSettings ${LANG_SIMPCHINESE} "同时删除 $APPDATA\velmora 中的设置和登录凭据。"
!insertmacro MUI_UNFUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${UnSecSettings} $(DESC_UnSecSettings)
!insertmacro MUI_UNFUNCTION_DESCRIPTION_END
