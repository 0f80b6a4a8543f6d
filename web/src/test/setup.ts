// Waits end as soon as what they wait for is there; the bound only matters on
// a loaded machine, where a lazily loaded page can take many seconds to arrive
// (two cores shared with a build, say), so it is a backstop against a hang.
import { configure } from '@testing-library/react';

configure({ asyncUtilTimeout: 30_000 });
