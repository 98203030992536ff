// The maker's web site, fixed at build time.
export const homepageUrl = "https://sonavel.app";
export const homepageLabel = "sonavel.app";
export const versionCheckUrl = `${homepageUrl}/api/version`;
