; The per-user setup program of velmora for 64-bit Windows, built on Linux with
; makensis by the release-setup rule (cmake/windows-release.cmake), which
; defines:
;   VERSION     the release's version, <major>.<minor>.<stamp>
;   VERSION4    the same as four numbers for the version resource
;               (cmake/version.cmake: <major>.<minor>.<yyddd>.<hhmm>)
;   MAJOR MINOR STAMP  its parts
;   FILES       an include defining VELMORA_STAGE (the folder holding the
;               files) and the macro VelmoraEachFile MACRO, which inserts
;               MACRO once per file of the zip with its name
;   ICON        the program's icon (.ico)
;   WELCOME     the welcome and finish pages' picture (164 x 314 .bmp)
;   OUTFILE     the setup program to write
;   SIGN        optional: the command that signs the file named by %1, run on
;               the uninstaller before it is packed into the setup program
;
; It needs no administrator rights: the programs go to the user's own
; Programs folder (which the self-update can write), the shortcut to the
; user's Start menu and the uninstall entry under HKCU. The settings and the
; sign-in live in the roaming configuration folder, which neither an upgrade
; nor an uninstall touches unless the user ticks the box to remove them.
;
; Neither the setup nor the uninstaller ever leaves a folder of two versions:
; a velmora program running from the installation folder stops them before
; they touch a file (asked to be closed, or exit status 2 when silent); the
; setup writes every file beside its old one first, then swaps them, and puts
; the old files back when any of them cannot be replaced (exit status 4), so
; the folder and the Apps entry always name one version. An older setup over
; a newer installation asks first (silent: needs /DOWNGRADE, else exit 3).
;
; Silent: setup.exe /S [/DOWNGRADE] [/D=FOLDER] (/D= comes last, no quotes);
; uninstall.exe /S (keeps the settings; /REMOVESETTINGS removes them too).

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
ManifestDPIAware true
ManifestSupportedOS all

!define APP "velmora"
!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\velmora"
; The download page of the WebView2 runtime for users, in Chinese.
!define RUNTIME_PAGE "https://developer.microsoft.com/zh-cn/microsoft-edge/webview2/consumer/"
; The runtime's registration, per machine and per user (Evergreen).
!define RUNTIME_GUID "{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
; Exit statuses beyond NSIS's own (1 cancelled, 2 aborted).
!define EXIT_RUNNING 2
!define EXIT_DOWNGRADE 3
!define EXIT_REPLACE 4

Name "${APP}"
Caption "${APP} ${VERSION} 安装"
UninstallCaption "${APP} 卸载"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\velmora"
; An earlier install's folder, wherever it was put.
InstallDirRegKey HKCU "${UNINST_KEY}" "InstallLocation"
BrandingText "${APP} ${VERSION}"

; The version resource of the setup program and of the uninstaller.
VIProductVersion "${VERSION4}"
VIFileVersion "${VERSION4}"
VIAddVersionKey /LANG=2052 "ProductName" "${APP}"
VIAddVersionKey /LANG=2052 "CompanyName" "${APP}"
VIAddVersionKey /LANG=2052 "FileDescription" "${APP} 安装程序"
VIAddVersionKey /LANG=2052 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=2052 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=2052 "LegalCopyright" "${APP}"

!ifdef SIGN
  ; The uninstaller is written here, at release time, and signed before it
  ; is packed: the setup writes the signed copy.
  !uninstfinalize `${SIGN}` = 0
!endif

!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "LogicLib.nsh"
!include "Sections.nsh"
!include "WordFunc.nsh"
!include "${FILES}"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!ifdef WELCOME
  !define MUI_WELCOMEFINISHPAGE_BITMAP "${WELCOME}"
  !define MUI_UNWELCOMEFINISHPAGE_BITMAP "${WELCOME}"
!endif
!define MUI_ABORTWARNING
!define MUI_ABORTWARNING_TEXT "要退出 ${APP} 的安装吗？已经安装的版本保持原样。"

!define MUI_WELCOMEPAGE_TITLE "欢迎安装 ${APP} ${VERSION}"
!define MUI_WELCOMEPAGE_TEXT "${APP} 测量你的网络如何对待各个端口和各类流量：哪些端口被封、哪个端口被限速、上传限速看的是什么。$\r$\n$\r$\n将为当前用户安装（不需要管理员权限）：$\r$\n  · ${APP} 桌面版（velmora-gui.exe）$\r$\n  · 命令行工具 velmora-cli.exe$\r$\n  · 窗口所需的 WebView2Loader.dll$\r$\n并在开始菜单中添加快捷方式 ${APP}。设置和登录信息保存在你的漫游配置文件夹中，升级时保留。$\r$\n$\r$\n点「下一步」继续。"
!define MUI_FINISHPAGE_TITLE "${APP} ${VERSION} 已安装"
!define MUI_FINISHPAGE_RUN "$INSTDIR\velmora-gui.exe"
!define MUI_FINISHPAGE_RUN_TEXT "启动 ${APP}"

!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_PAGE_CUSTOMFUNCTION_SHOW FinishShow
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!define MUI_COMPONENTSPAGE_TEXT_TOP "设置和登录信息保存在用户的漫游配置文件夹中，默认保留；勾选下面一项可将其一并删除。"
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "SimpChinese"

Var Running   ; names of the velmora programs running from $INSTDIR
Var HasRuntime

; ---------------------------------------------------------------------------
; Running programs, found by the folder they run from.

; Sets $Running to the file names (separated by "、") of the processes whose
; program file lies in $INSTDIR (velmora-cli.exe, velmora-gui.exe, also a
; renamed velmora-gui.exe.old a self-update left running), empty when none.
!macro VelmoraFindRunning UN
Function ${UN}FindRunning
  Push $0
  Push $1
  Push $2
  Push $3
  Push $4
  Push $5
  Push $6
  StrCpy $Running ""
  ; TH32CS_SNAPPROCESS
  System::Call 'kernel32::CreateToolhelp32Snapshot(i 2, i 0) p .r0'
  ${If} $0 P<> -1
    ; PROCESSENTRY32W on 64-bit Windows: 568 bytes, the process id at 8.
    System::Call '*(i 568, i, i, i, p, i, i, i, i, i, &w260, i) p .r1'
    System::Call 'kernel32::Process32FirstW(p r0, p r1) i .r2'
    ${DoWhile} $2 <> 0
      System::Call '*$1(i, i, i .r3)'
      ; PROCESS_QUERY_LIMITED_INFORMATION
      System::Call 'kernel32::OpenProcess(i 0x1000, i 0, i r3) p .r4'
      ${If} $4 P<> 0
        System::Call 'kernel32::QueryFullProcessImageNameW(p r4, i 0, w .r5, *i ${NSIS_MAX_STRLEN}) i .r6'
        System::Call 'kernel32::CloseHandle(p r4)'
        ${If} $6 <> 0
          ${GetParent} "$5" $6
          ; StrCmp ignores letter case, as the file system does.
          ${If} $6 == $INSTDIR
            ${GetFileName} "$5" $6
            ${If} $Running == ""
              StrCpy $Running "$6"
            ${Else}
              StrCpy $Running "$Running、$6"
            ${EndIf}
          ${EndIf}
        ${EndIf}
      ${EndIf}
      System::Call 'kernel32::Process32NextW(p r0, p r1) i .r2'
    ${Loop}
    System::Free $1
    System::Call 'kernel32::CloseHandle(p r0)'
  ${EndIf}
  Pop $6
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd
!macroend
!insertmacro VelmoraFindRunning ""
!insertmacro VelmoraFindRunning "un."

; Waits until no velmora program runs from $INSTDIR: asks the user to close
; them (重试 looks again, 取消 quits, nothing changed); silent, or when the
; user cancels, quits with EXIT_RUNNING. WHAT names the step ("安装"/"卸载").
!macro VelmoraEnsureNotRunning UN WHAT
  ${Do}
    Call ${UN}FindRunning
    ${If} $Running == ""
      ${Break}
    ${EndIf}
    ${If} ${Silent}
      SetErrorLevel ${EXIT_RUNNING}
      Quit
    ${EndIf}
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "${APP} 正在运行（$INSTDIR 中的 $Running）。$\r$\n$\r$\n请先关闭 ${APP} 的窗口，并结束命令行里的 velmora-cli（例如按 Ctrl+C），然后点「重试」继续${WHAT}。$\r$\n点「取消」退出，已安装的版本保持原样。" /SD IDCANCEL IDRETRY +3
    SetErrorLevel ${EXIT_RUNNING}
    Quit
  ${Loop}
!macroend

; ---------------------------------------------------------------------------
; Versions.

; Compares the version on the stack (major.minor.stamp, an installed
; DisplayVersion) with this release: pushes 1 when it is newer than this
; release, 0 otherwise (equal, older, or not of that form).
Function InstalledIsNewer
  Exch $0
  Push $1
  Push $2
  Push $3
  StrCpy $3 0
  ClearErrors
  ${WordFind} "$0" "." "E+1" $1
  ${WordFind} "$0" "." "E+2" $2
  ${WordFind} "$0" "." "E+3" $0
  ${IfNot} ${Errors}
    StrLen $3 $0
    ${If} $3 = 14
      StrCpy $3 0
      ${If} $1 > ${MAJOR}
        StrCpy $3 1
      ${ElseIf} $1 = ${MAJOR}
        ${If} $2 > ${MINOR}
          StrCpy $3 1
        ${ElseIf} $2 = ${MINOR}
          ; Fourteen digits do not fit one number: the two halves in turn.
          StrCpy $1 $0 7
          StrCpy $2 ${STAMP} 7
          ${If} $1 > $2
            StrCpy $3 1
          ${ElseIf} $1 = $2
            StrCpy $1 $0 7 7
            StrCpy $2 ${STAMP} 7 7
            ${If} $1 > $2
              StrCpy $3 1
            ${EndIf}
          ${EndIf}
        ${EndIf}
      ${EndIf}
    ${Else}
      StrCpy $3 0
    ${EndIf}
  ${EndIf}
  StrCpy $0 $3
  Pop $3
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

; ---------------------------------------------------------------------------
; The WebView2 runtime the window needs.

Function FindRuntime
  StrCpy $HasRuntime 0
  ReadRegStr $0 HKLM "SOFTWARE\WOW6432Node\Microsoft\EdgeUpdate\Clients\${RUNTIME_GUID}" "pv"
  ${If} $0 == ""
    ReadRegStr $0 HKLM "SOFTWARE\Microsoft\EdgeUpdate\Clients\${RUNTIME_GUID}" "pv"
  ${EndIf}
  ${If} $0 == ""
    ReadRegStr $0 HKCU "Software\Microsoft\EdgeUpdate\Clients\${RUNTIME_GUID}" "pv"
  ${EndIf}
  ${If} $0 != ""
  ${AndIf} $0 != "0.0.0.0"
    StrCpy $HasRuntime 1
  ${EndIf}
FunctionEnd

; The finish page: without the runtime the window cannot open, so it offers
; the download page instead of starting the program.
Function FinishShow
  ${If} $HasRuntime = 0
    SendMessage $mui.FinishPage.Run ${BM_SETCHECK} ${BST_UNCHECKED} 0
    ShowWindow $mui.FinishPage.Run ${SW_HIDE}
  ${EndIf}
FunctionEnd

; ---------------------------------------------------------------------------
; Installing.

Function .onInit
  SetShellVarContext current
  ; An older release over a newer one only when asked for.
  ReadRegStr $0 HKCU "${UNINST_KEY}" "DisplayVersion"
  ${If} $0 != ""
    Push $0
    Call InstalledIsNewer
    Pop $1
    ${If} $1 = 1
      ${If} ${Silent}
        ${GetParameters} $2
        ClearErrors
        ${GetOptions} $2 "/DOWNGRADE" $3
        ${If} ${Errors}
          SetErrorLevel ${EXIT_DOWNGRADE}
          Quit
        ${EndIf}
      ${Else}
        MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 "已安装的 ${APP} $0 比这个安装程序的 ${VERSION} 新。$\r$\n$\r$\n要换成较旧的 ${VERSION} 吗？设置和登录信息保留。" IDYES +3
        SetErrorLevel ${EXIT_DOWNGRADE}
        Quit
      ${EndIf}
    ${EndIf}
  ${EndIf}
  !insertmacro VelmoraEnsureNotRunning "" "安装"
FunctionEnd

; A file of the release written beside its old one as NAME.new.
!macro VelmoraStageFile NAME
  Delete "$INSTDIR\${NAME}.new"
  ClearErrors
  File "/oname=$INSTDIR\${NAME}.new" "${VELMORA_STAGE}/${NAME}"
  ${If} ${Errors}
  ${OrIfNot} ${FileExists} "$INSTDIR\${NAME}.new"
    StrCpy $R1 "$INSTDIR\${NAME}"
    Goto rollback
  ${EndIf}
!macroend

; The old file aside as NAME.old (none is there for a file this release adds).
!macro VelmoraSetAside NAME
  Delete "$INSTDIR\${NAME}.old"
  ${If} ${FileExists} "$INSTDIR\${NAME}"
    ClearErrors
    Rename "$INSTDIR\${NAME}" "$INSTDIR\${NAME}.old"
    ${If} ${Errors}
      StrCpy $R1 "$INSTDIR\${NAME}"
      Goto rollback
    ${EndIf}
  ${EndIf}
!macroend

; NAME.new takes the file's name.
!macro VelmoraPutInPlace NAME
  ClearErrors
  Rename "$INSTDIR\${NAME}.new" "$INSTDIR\${NAME}"
  ${If} ${Errors}
    StrCpy $R1 "$INSTDIR\${NAME}"
    Goto rollback
  ${EndIf}
!macroend

; Undoes the three steps above for one file, whichever of them it reached.
!macro VelmoraRollBack NAME
  ${If} ${FileExists} "$INSTDIR\${NAME}.new"
    Delete "$INSTDIR\${NAME}.new"
  ${ElseIf} ${FileExists} "$INSTDIR\${NAME}.old"
    Delete "$INSTDIR\${NAME}"
  ${EndIf}
  ${If} ${FileExists} "$INSTDIR\${NAME}.old"
  ${AndIfNot} ${FileExists} "$INSTDIR\${NAME}"
    Rename "$INSTDIR\${NAME}.old" "$INSTDIR\${NAME}"
  ${EndIf}
!macroend

; The .old a successful swap leaves.
!macro VelmoraDropOld NAME
  Delete "$INSTDIR\${NAME}.old"
!macroend

; The names of the files, ";"-separated, in $R2.
!macro VelmoraListName NAME
  StrCpy $R2 "$R2${NAME};"
!macroend

Section "${APP}" SecMain
  SectionIn RO
  SetOutPath "$INSTDIR"
  ; The folder chosen on the directory page may hold a running copy too.
  !insertmacro VelmoraEnsureNotRunning "" "安装"
  SetOverwrite try
  StrCpy $R1 ""
  !insertmacro VelmoraEachFile VelmoraStageFile
  !insertmacro VelmoraEachFile VelmoraSetAside
  !insertmacro VelmoraEachFile VelmoraPutInPlace
  Goto swapped

rollback:
  DetailPrint "无法替换 $R1，正在恢复原来的安装"
  !insertmacro VelmoraEachFile VelmoraRollBack
  MessageBox MB_OK|MB_ICONSTOP "无法替换 $R1（文件可能正被其他程序占用）。$\r$\n$\r$\n原来的安装已经恢复，没有任何改动。请关闭占用它的程序后重新运行安装程序。" /SD IDOK
  SetErrorLevel ${EXIT_REPLACE}
  Quit

swapped:
  !insertmacro VelmoraEachFile VelmoraDropOld
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateShortcut "$SMPROGRAMS\${APP}.lnk" "$INSTDIR\velmora-gui.exe" "" "$INSTDIR\velmora-gui.exe" 0

  StrCpy $R2 ""
  !insertmacro VelmoraEachFile VelmoraListName
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayName" "${APP}"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINST_KEY}" "Publisher" "${APP}"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\velmora-gui.exe,0"
  WriteRegStr HKCU "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINST_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  ; The installation's files; a self-update adds those a later release brings.
  WriteRegStr HKCU "${UNINST_KEY}" "InstalledFiles" "$R2"
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKCU "${UNINST_KEY}" "EstimatedSize" "$0"

  Call FindRuntime
  ${If} $HasRuntime = 0
    DetailPrint "没有找到 Microsoft Edge WebView2 运行时"
    ${IfNot} ${Silent}
      MessageBox MB_YESNO|MB_ICONINFORMATION "${APP} 已安装，但这台电脑上没有安装 Microsoft Edge WebView2 运行时，${APP} 的窗口需要它才能打开（命令行工具 velmora-cli 不需要）。$\r$\n$\r$\n要现在打开 WebView2 运行时的下载页面吗？" IDNO +2
      ExecShell "open" "${RUNTIME_PAGE}"
    ${EndIf}
  ${EndIf}
SectionEnd

; ---------------------------------------------------------------------------
; Uninstalling.

; Deletes $INSTDIR\NAME with the .old and .new a self-update leaves.
!macro VelmoraRemove NAME
  Delete "$INSTDIR\${NAME}"
  Delete "$INSTDIR\${NAME}.old"
  Delete "$INSTDIR\${NAME}.new"
!macroend

; Deletes every plain file name of the ";"-separated list in $R0 (what the
; setup and later self-updates recorded); other names are passed over.
Function un.RemoveRecorded
  StrCpy $R1 ""
  StrCpy $R3 0
  ${Do}
    StrCpy $R2 $R0 1 $R3
    IntOp $R3 $R3 + 1
    ${If} $R2 == ";"
    ${OrIf} $R2 == ""
      ${If} $R1 != ""
        StrCpy $R4 $R1 1
        ${WordFind} "$R1" "\" "E#" $R5
        ${IfNot} ${Errors}
          StrCpy $R4 "."
        ${EndIf}
        ClearErrors
        ${WordFind} "$R1" "/" "E#" $R5
        ${IfNot} ${Errors}
          StrCpy $R4 "."
        ${EndIf}
        ClearErrors
        ${WordFind} "$R1" ":" "E#" $R5
        ${IfNot} ${Errors}
          StrCpy $R4 "."
        ${EndIf}
        ClearErrors
        ${If} $R4 != "."
          !insertmacro VelmoraRemove $R1
        ${EndIf}
      ${EndIf}
      StrCpy $R1 ""
      ${If} $R2 == ""
        ${Break}
      ${EndIf}
    ${Else}
      StrCpy $R1 "$R1$R2"
    ${EndIf}
  ${Loop}
FunctionEnd

Section "un.${APP}" UnSecMain
  SectionIn RO
  !insertmacro VelmoraEnsureNotRunning "un." "卸载"
  !insertmacro VelmoraEachFile VelmoraRemove
  ReadRegStr $R0 HKCU "${UNINST_KEY}" "InstalledFiles"
  Call un.RemoveRecorded
  Delete "$INSTDIR\uninstall.exe"
  ; Only an empty folder: it may be one the user chose and put more into.
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${APP}.lnk"
  DeleteRegKey HKCU "${UNINST_KEY}"
  ; The window's web view data (caches, its own storage), not settings.
  RMDir /r "$LOCALAPPDATA\velmora\WebView2"
  RMDir "$LOCALAPPDATA\velmora"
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
  !insertmacro VelmoraEnsureNotRunning "un." "卸载"
FunctionEnd

LangString DESC_UnSecSettings ${LANG_SIMPCHINESE} "同时删除 $APPDATA\velmora 中的设置和登录凭据。"
!insertmacro MUI_UNFUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${UnSecSettings} $(DESC_UnSecSettings)
!insertmacro MUI_UNFUNCTION_DESCRIPTION_END
