// The maker's web site, fixed at build time.
export const homepageUrl = "https://sonavel.app";
export const homepageLabel = "sonavel.app";
export const versionCheckUrl = `${homepageUrl}/api/version`;

/** The name of the webview shell the program runs in, shown with its version. */
export const shellName = "Sonavel Shell";
