import { PagePlaceholder } from '../../components/PagePlaceholder';
import type { PageProps } from '../../shell/pageProps';

export default function FileTirrel({ desktop }: PageProps) {
  return (
    <PagePlaceholder
      title="File Tirrel"
      subtitle="Local and server files"
      hint={desktop ? undefined : 'The file manager is a native view of the Morvane app; it cannot draw inside a browser.'}
    />
  );
}
