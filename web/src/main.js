import './style.css';

// Placeholder until the setup wizard and the sign-in land.
document.getElementById('app').textContent = 'Quillmar wird gestartet …';
