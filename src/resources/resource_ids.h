// Identifiers of the module's resources, shared by the resource script and the pages.
#pragma once

#define IDD_SETTINGS_PAGE 101
#define IDD_ABOUT_PAGE 102
#define IDB_LOGO 104

#define IDC_RATIO 1012
#define IDC_VERSION 1013
// The six unused boxes of the settings page, 1014 to 1019.
#define IDC_UNUSED_FIRST 1014
#define IDC_UNUSED_LAST 1019

#define IDS_SETTINGS_TITLE 1015
#define IDS_ABOUT_TITLE 1016
