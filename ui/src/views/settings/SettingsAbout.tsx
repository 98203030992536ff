import { Message } from "../../components/Message";

// Placeholder until this settings page lands.
export default function SettingsAbout() {
  return (
    <h2>
      <Message id="uyJsf6" />
    </h2>
  );
}
