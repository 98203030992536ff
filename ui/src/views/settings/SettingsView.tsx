import { Outlet } from "@tanstack/react-router";
import { View } from "../../components/widgets";

// Placeholder frame until the settings pages land.
export default function SettingsView() {
  return (
    <View hasPadding>
      <Outlet />
    </View>
  );
}
