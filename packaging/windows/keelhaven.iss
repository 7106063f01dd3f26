; Inno Setup script for the Windows program (Inno Setup 6). It packs the folder that
; `cmake --install` and windeployqt fill (see README, "Building for Windows"):
;   iscc /DStageDir=C:\keelhaven\stage /DBuildDir=C:\keelhaven\build packaging\windows\keelhaven.iss
; The version comes from <BuildDir>\keelhaven-version.iss, which CMake writes from the project
; version. The result is KeelhavenSetup-<version>.exe, the name the updater saves it under.
;
; The updater starts it with /SILENT /SUPPRESSMSGBOXES /NORESTART /CLOSEAPPLICATIONS, all four
; Inno Setup's own switches; the settings below keep such a run unattended: a per-user install
; needs no elevation prompt, running copies are closed through the Restart Manager, and the
; program starts again at the end.

#ifndef StageDir
  #error Pass /DStageDir=<folder filled by cmake --install and windeployqt>
#endif
#ifndef BuildDir
  #error Pass /DBuildDir=<the CMake build folder>
#endif
#include AddBackslash(BuildDir) + "keelhaven-version.iss"

[Setup]
; Fixed for every version, so an update replaces the installed program.
AppId={{151B0024-82D8-46C8-8852-F3CD698ECCA8}
AppName=Keelhaven
AppVersion={#AppVersion}
AppVerName=Keelhaven {#AppVersion}
AppPublisher=The Keelhaven crew
; AppPublisherURL: set by whoever publishes the installer (see the README)
VersionInfoVersion={#AppVersion}
; Per user by default (no elevation, so a silent update stays silent); the dialog lets an
; interactive install choose all users instead.
PrivilegesRequired=lowest
PrivilegesRequiredOverridesAllowed=dialog
DefaultDirName={autopf}\Keelhaven
DefaultGroupName=Keelhaven
DisableProgramGroupPage=yes
ArchitecturesAllowed=x64compatible
ArchitecturesInstallIn64BitMode=x64compatible
; /CLOSEAPPLICATIONS closes running copies that hold our files; they are started again below.
CloseApplications=force
RestartApplications=no
SetupIconFile={#BuildDir}\host\windows\keelhaven.ico
UninstallDisplayIcon={app}\keelhaven.exe
OutputDir={#BuildDir}
OutputBaseFilename=KeelhavenSetup-{#AppVersion}
Compression=lzma2
SolidCompression=yes
WizardStyle=modern

[Languages]
Name: "english"; MessagesFile: "compiler:Default.isl"

[Tasks]
Name: "desktopicon"; Description: "{cm:CreateDesktopIcon}"; GroupDescription: "{cm:AdditionalIcons}"; Flags: unchecked

[InstallDelete]
; The UI module and the Qt files of the version before go whole, so none of them lingers.
Type: filesandordirs; Name: "{app}\data"
Type: filesandordirs; Name: "{app}\qml"

[Files]
; keelhaven.exe and keelhaven-probe.exe with the runtime files in their resources, our DLLs,
; data\ (the UI module), and what windeployqt added: Qt's DLLs, plugins and QML modules.
Source: "{#StageDir}\*"; DestDir: "{app}"; Flags: recursesubdirs createallsubdirs ignoreversion

[Icons]
Name: "{autoprograms}\Keelhaven"; Filename: "{app}\keelhaven.exe"
Name: "{autodesktop}\Keelhaven"; Filename: "{app}\keelhaven.exe"; Tasks: desktopicon

[Run]
; Also after a silent update (no skipifsilent): the updater has exited and the crew expects
; the program back.
Filename: "{app}\keelhaven.exe"; Description: "{cm:LaunchProgram,Keelhaven}"; Flags: nowait postinstall
