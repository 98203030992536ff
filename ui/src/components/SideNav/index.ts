export { SideNav, groupByInitial, initialOf } from "./SideNav";
export { SideNavLink, type SideNavMenuItem } from "./SideNavLink";
